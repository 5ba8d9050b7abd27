/*
 * Checks how a point on the radial menu becomes a sector number, and what a bubble click or a
 * sector choice then does to the application. The sector cases come from a JSON table; the others
 * run on a fake application whose store is filled directly under its lock. Outcomes are read from
 * the viewer's item id and the main window's width: 74 for the bubble, 342 for the panel.
 */
#include "app/bubble_actions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "app/layout.hpp"
#include "app/viewer.hpp"
#include "support/fakes.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using test::AppFixture;

TEST(RadialSector, SharedTableOfCases) {
    std::ifstream in(TESSALINE_RADIAL_CASES);
    ASSERT_TRUE(in) << TESSALINE_RADIAL_CASES;
    const auto table = nlohmann::json::parse(in);
    ASSERT_FALSE(table["cases"].empty());
    for (const auto& c : table["cases"]) {
        // The menu shows at most nine entries, cloud and local together: 7 cloud and 5 local give
        // n = 9, not 12.
        const int n = std::min(9, c["cloud"].get<int>() + c["local"].get<int>());
        const int sector = radial_sector(c["x"].get<double>(), c["y"].get<double>(), n);
        const std::string expect = c["expect"];
        // Entries take sectors 0 to n - 1, then come "all" at n and "timer" at n + 1, so three
        // entries make five sectors. Any other expectation in the table stays at -1, no sector.
        int expected = -1;
        if (expect == "item") expected = c["index"].get<int>();
        else if (expect == "all") expected = n;
        else if (expect == "timer") expected = n + 1;
        EXPECT_EQ(sector, expected) << c["name"].get<std::string>();
    }
    EXPECT_EQ(radial_sector(std::nan(""), 1, 3), -1);
}

// A signed-in application with files of its own.
struct World {
    AppFixture f;
    test::Sandbox files;
    World() {
        auto hold = f.app.shared.lock();
        hold->authenticated = true;
        // Has to equal the key add_local files its items under, or the local items would not
        // belong to the signed-in classroom.
        hold->store.codeId = "C";
    }
    void add_cloud(const std::string& id, const std::string& url = "https://example.com/") {
        f.app.shared.lock()->store.menu.push_back(RemoteItem{id, "课件 " + id, url, "#245cff", std::nullopt});
    }
    std::filesystem::path add_local(const std::string& id, const std::string& name = "page.html") {
        // Two items added under one name share a file, the later text replacing the earlier;
        // callers adding several pass distinct names.
        const auto path = files.path() / name;
        test::write_file(path, "<p>" + id);
        f.app.shared.lock()->store.localByCode["C"].push_back(LocalItem{id, id, path});
        return path;
    }
    std::optional<std::string> viewer_item() { return f.app.shared.lock()->viewerItemId; }
};

class SignedIn : public ::testing::Test, public World {};

TEST_F(SignedIn, BubbleClickTarget) {
    struct Case {
        const char* name;
        std::vector<std::string> cloud;
        std::vector<std::string> local;
        std::optional<std::string> default_id;
        std::optional<std::string> opened;
    };
    // A default that names a local item does not count: with default "l" the first cloud item "a"
    // opens. Local items get their turn when there is no cloud item.
    const Case cases[] = {
        {"default item", {"a", "b"}, {"l"}, "b", "b"},
        {"default names no cloud item", {"a", "b"}, {"l"}, "l", "a"},
        {"no cloud items", {}, {"l", "m"}, std::nullopt, "l"},
        {"nothing", {}, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        World t;
        for (const auto& id : c.cloud) t.add_cloud(id);
        for (const auto& id : c.local) t.add_local(id, id + ".html");
        t.f.app.shared.lock()->store.defaultId = c.default_id;
        auto state = bubble_click(t.f.app);
        ASSERT_TRUE(state.ok()) << c.name << ": " << state.error();
        EXPECT_EQ(t.viewer_item(), c.opened) << c.name;
        // The panel is expected exactly when nothing was opened; both sides are compared as
        // booleans.
        EXPECT_EQ(t.f.main()->state().size.width == 342, !c.opened.has_value()) << c.name;
    }
}

TEST_F(SignedIn, BubbleClickOnAMovedLocalFileOpensThePanelAndReports) {
    const auto path = add_local("l");
    std::filesystem::remove(path);
    auto r = bubble_click(f.app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "本地 HTML 已移动，请重新添加");
    EXPECT_EQ(f.main()->state().size.width, 342);
}

TEST_F(SignedIn, BubbleClickWhileSignedOutOpensThePanel) {
    f.app.shared.lock()->authenticated = false;
    add_cloud("a");
    ASSERT_TRUE(bubble_click(f.app).ok());
    EXPECT_EQ(f.main()->state().size.width, 342);
    EXPECT_FALSE(viewer_item().has_value());
}

TEST_F(SignedIn, RadialSelection) {
    add_cloud("a");
    add_cloud("b");
    f.app.shared.lock()->radialOpen = true;
    // The centre is (165, 165) and sectors run clockwise from the top, so this point lies at the
    // very start of sector 0.
    select_radial_sector(f.app, 165, 20);  // straight above: the first entry
    EXPECT_EQ(viewer_item(), "a");
    EXPECT_EQ(f.main()->state().size.width, 74);
    select_radial_sector(f.app, 165, 165);  // centre
    EXPECT_EQ(f.main()->state().size.width, 74);
    // Four sectors of 90°: "全部" is the third (bottom-left quarter), "倒计时" the fourth.
    select_radial_sector(f.app, 100, 230);
    EXPECT_EQ(f.main()->state().size.width, 342);
    select_radial_sector(f.app, 100, 100);
    EXPECT_NE(f.shell.window(timer_label), nullptr);
}

}  // namespace
}  // namespace tessaline
