/*
 * Opens menu items through open_item and checks the viewer window that results, using a fake shell
 * in place of real windows. The fixture activates the app and fills the shared state with cloud
 * items under code "C"; the local helper adds pages from a sandbox. A test then compares the
 * returned value or error with three records: the fake window's options and state, the fields in
 * the shared state, and the shell's log of operations. Log checks depend on clear_log being called
 * just before the step under test. Address filtering is tested without the fixture, as it needs no
 * app state.
 */
#include "app/viewer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/native_path.hpp"
#include "support/fakes.hpp"
#include "support/paths.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using test::AppFixture;

class Viewer : public ::testing::Test {
protected:
    AppFixture f;
    test::Sandbox files;
    void SetUp() override {
        auto hold = f.app.shared.lock();
        // The state must count as activated before any open: Refusals clears this flag and gets
        // "请先激活" even for the valid item "a".
        hold->authenticated = true;
        hold->store.codeId = "C";
        hold->store.menu = {RemoteItem{"a", "课件", "HTTPS://Example.COM", "#245cff", std::nullopt},
                            RemoteItem{"b", "作业", "https://b.example/x", "#245cff", std::nullopt},
                            RemoteItem{"bad", "坏", "ftp://x/", "#245cff", std::nullopt}};
    }
    // Looks the window up afresh on each call, so a test can compare the result with a pointer it
    // kept and tell a reused window from a rebuilt one. Gives null when there is no viewer.
    std::shared_ptr<shell::fake::FakeWindow> viewer() { return f.shell.window(viewer_label); }
    // Writes a small page and appends an item for it under "C", the codeId given in SetUp. Returns
    // the path as composed; tests that compare it with stored paths pass it through
    // final_path_form first.
    std::filesystem::path local(const std::string& id, const std::string& name) {
        std::filesystem::create_directories(files.path() / "lesson");
        const auto path = files.path() / "lesson" / name;
        test::write_file(path, "<p>x</p>");
        // The lock is a temporary that ends with this statement, so the state is free again when
        // the helper returns.
        f.app.shared.lock()->store.localByCode["C"].push_back(LocalItem{id, "本地 " + id, path});
        return path;
    }
};

TEST_F(Viewer, CloudItemOpensFullWorkAreaWithItsNormalisedAddress) {
    // The monitor is given in physical pixels and the window in logical ones: 2880 / 1.5 = 1920
    // and 1560 / 1.5 = 1040.
    f.shell.set_monitor(shell::Monitor{shell::WorkArea{0, 0, 2880, 1560}, 1.5});
    auto state = open_item(f.app, "a", false);
    ASSERT_TRUE(state.ok()) << state.error();
    auto v = viewer();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->options().url.value, "https://example.com/");
    EXPECT_EQ(v->options().title, "塔岚 · 课件");
    EXPECT_EQ(v->options().inner_size, (shell::LogicalSize{1920, 1040}));
    EXPECT_EQ(v->options().position, (shell::LogicalPosition{0, 0}));
    EXPECT_EQ(v->options().min_inner_size, (shell::LogicalSize{420, 320}));
    EXPECT_FALSE(v->options().secure_custom_scheme);
    EXPECT_TRUE(v->state().visible);
    EXPECT_TRUE(state->viewerVisible);
    // The source kept in the state is the normalised address, not the text from the menu.
    EXPECT_EQ(f.app.shared.lock()->viewerSource, "https://example.com/");
}

TEST_F(Viewer, SameItemTogglesOrRevealsWithoutRebuilding) {
    ASSERT_TRUE(open_item(f.app, "a", false).ok());
    auto first = viewer();
    // With the last argument false, opening the item already shown leaves it visible.
    ASSERT_TRUE(open_item(f.app, "a", false).ok());
    EXPECT_EQ(viewer(), first);
    EXPECT_TRUE(first->state().visible);
    // With the last argument true, the same item goes from visible to hidden here and back to
    // visible on the next call.
    ASSERT_TRUE(open_item(f.app, "a", true).ok());
    EXPECT_FALSE(first->state().visible);
    ASSERT_TRUE(open_item(f.app, "a", true).ok());
    EXPECT_TRUE(first->state().visible);
    EXPECT_EQ(viewer(), first);
    // Minimised: revealed, not hidden, also with toggle.
    auto st = first->state();
    // This changes a local copy; the window sees it only through set_state.
    st.minimized = true;
    first->set_state(st);
    ASSERT_TRUE(open_item(f.app, "a", true).ok());
    EXPECT_FALSE(first->state().minimized);
    EXPECT_TRUE(first->state().visible);
}

TEST_F(Viewer, AnotherItemRebuildsAndAClosedWindowIsBuiltAgain) {
    ASSERT_TRUE(open_item(f.app, "a", false).ok());
    auto first = viewer();
    ASSERT_TRUE(open_item(f.app, "b", false).ok());
    // The kept pointer holds the first window object alive, so a new one cannot reuse its address
    // and the inequality does prove a rebuild.
    EXPECT_NE(viewer(), first);
    EXPECT_EQ(viewer()->options().title, "塔岚 · 作业");
    // The user closes it with its own button: the fields stay, the next open builds anew.
    ASSERT_TRUE(viewer()->request_close());
    EXPECT_EQ(f.app.shared.lock()->viewerItemId, "b");
    EXPECT_FALSE(front_state(f.app)->viewerVisible);
    // The remembered id is still "b" and toggling is asked for, yet with no window left to hide
    // the item has to open.
    ASSERT_TRUE(open_item(f.app, "b", true).ok());
    EXPECT_NE(viewer(), nullptr);
}

TEST_F(Viewer, Refusals) {
    local("moved", "gone.html");
    // The item stays in the list while its file is gone, which is the state after a user moves a
    // page.
    std::filesystem::remove(files.path() / "lesson" / "gone.html");
    // This file does exist. It is refused for the mixed case of its extension, while "Lesson.HTM"
    // opens in a later test.
    local("mixed", "page.Html");
    struct Case {
        const char* id;
        const char* error;
    };
    for (const Case c : {Case{"bad", "网址无效"}, Case{"nope", "项目不存在"}, Case{"moved", "本地 HTML 已移动，请重新添加"},
                         Case{"mixed", "本地 HTML 已移动，请重新添加"}}) {
        EXPECT_EQ(open_item(f.app, c.id, false).error(), c.error) << c.id;
    }
    f.app.shared.lock()->authenticated = false;
    EXPECT_EQ(open_item(f.app, "a", false).error(), "请先激活");
    // None of the refused opens may leave a window behind.
    EXPECT_EQ(viewer(), nullptr);
}

// The address is the same fixed one whatever the file is called; which page it stands for is held
// in localEntry, and localRoot is that page's folder. The three stored values are in the final
// form of the path, not the form in which the item was added.
TEST_F(Viewer, LocalItemOpensAtTheLocalAddressWithItsFolderAsRoot) {
    const auto path = local("l", "Lesson.HTM");
    ASSERT_TRUE(open_item(f.app, "l", false).ok());
    EXPECT_EQ(viewer()->options().url.value, "tessaline-local://localhost/");
    EXPECT_TRUE(viewer()->options().secure_custom_scheme);
    auto hold = f.app.shared.lock();
    EXPECT_EQ(hold->localEntry, test::final_path_form(path));
    EXPECT_EQ(hold->localRoot, test::final_path_form(path).parent_path());
    EXPECT_EQ(hold->viewerSource, path_to_utf8_lossy(test::final_path_form(path)));
}

TEST_F(Viewer, CloudItemWinsOverALocalItemOfTheSameId) {
    // The id "a" is now in both the cloud menu and the local list.
    local("a", "a.html");
    ASSERT_TRUE(open_item(f.app, "a", false).ok());
    EXPECT_EQ(viewer()->options().url.value, "https://example.com/");
}

TEST_F(Viewer, BuildFailuresAreWrappedAndCloseTheViewer) {
    f.shell.fail("build.viewer", "no web process");
    EXPECT_EQ(open_item(f.app, "a", false).error(), "网页打开失败：E-VIEW-01：no web process");
    // Without this the build failure would stay in force and the show step would not be reached.
    f.shell.clear_failures();
    f.shell.fail("viewer.show", "cannot map");
    EXPECT_EQ(open_item(f.app, "a", false).error(), "网页打开失败：E-VIEW-02：cannot map");
    EXPECT_EQ(viewer(), nullptr);
    // A failed open forgets the item, unlike a close by the user, after which viewerItemId stays.
    EXPECT_FALSE(f.app.shared.lock()->viewerItemId.has_value());
}

// Web addresses pass without user information, and the local scheme passes with any of the hosts
// tried, not just localhost.
TEST(ViewerNavigation, Filter) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/a", true},
        {"http://example.com/", true},
        {"tessaline-local://localhost/img/a.png", true},
        {"tessaline-local://elsewhere/x", true},
        {"https://user@example.com/", false},
        {"mailto:a@example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"about:blank", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allow_viewer_navigation(c.url), c.allowed) << c.url;
    // The prefix is 20 characters long, so the whole is 2049. It is refused for its length, since
    // a short address on the same host passes above.
    std::string long_url = "https://example.com/" + std::string(2049 - 20, 'a');
    EXPECT_FALSE(allow_viewer_navigation(long_url));
}

TEST_F(Viewer, BubbleIsPinnedAboveTheViewerWhenItShowsAndWhenItComesForward) {
    f.shell.clear_log();
    ASSERT_TRUE(open_item(f.app, "a", false).ok());
    auto ops = f.shell.operations();
    const auto focus = std::find(ops.begin(), ops.end(), "viewer.set_focus");
    ASSERT_NE(focus, ops.end());
    // The search starts at the focus entry, so a pin made before the viewer took focus does not
    // satisfy it.
    EXPECT_NE(std::find(focus, ops.end(), "main.pin_topmost"), ops.end());
    EXPECT_EQ(ops.back(), "main.pin_topmost");
    // The user clicks the viewer: it comes forward, and the bubble is put back above it.
    f.shell.clear_log();
    viewer()->bring_forward();
    // The whole log is compared: coming forward causes one pin and nothing else.
    EXPECT_EQ(f.shell.operations(), (std::vector<std::string>{"main.pin_topmost"}));
    // Shown again by a second open of the same item: pinned again.
    f.shell.clear_log();
    ASSERT_TRUE(open_item(f.app, "a", false).ok());
    EXPECT_EQ(f.shell.operations().back(), "main.pin_topmost");
}

TEST_F(Viewer, PopupReplacesThePageInTheViewer) {
    ASSERT_TRUE(open_item(f.app, "a", false).ok());
    redirect_viewer_popup(f.app, "https://other.example/");
    EXPECT_EQ(viewer()->state().url, "https://other.example/");
    redirect_viewer_popup(f.app, "mailto:x@example.com");
    // The refused popup address leaves the page from the accepted one in place.
    EXPECT_EQ(viewer()->state().url, "https://other.example/");
}

}  // namespace
}  // namespace tessaline
