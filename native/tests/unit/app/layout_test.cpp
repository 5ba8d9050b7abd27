/*
 * Checks where the main window stands and how large it is as it changes between the 74-point
 * bubble, the 330-point radial menu and the 342-point-wide panel. The pure functions for start-up
 * place, panel height and window shape are tested with tables; the operations run against a fake
 * shell that records calls and can refuse them. The bubble's place is saved when the window first
 * grows, and closing goes back to that place, so the tests look at window, flags and store
 * together. Flags change and pages are told only after the window operations have succeeded.
 */
#include "app/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/command_table.hpp"
#include "support/fakes.hpp"

namespace tessaline {
namespace {

using shell::LogicalPosition;
using shell::LogicalSize;
using shell::Monitor;
using shell::WorkArea;
using test::AppFixture;

// The monitor is given in physical pixels with its scale, the saved and expected places in logical
// points.
struct StartupCase {
    const char* name;
    Monitor monitor;
    std::optional<SavedPosition> saved;
    LogicalPosition expected;
};

TEST(StartupPlacement, Table) {
    const Monitor hd{WorkArea{0, 0, 1920, 1040}, 1.0};
    const Monitor scaled{WorkArea{0, 0, 2880, 1560}, 1.5};
    const Monitor offset{WorkArea{1920, 100, 1280, 700}, 1.0};
    const Monitor tiny{WorkArea{10, 20, 50, 40}, 1.0};
    // The default is x = left + width - 74 - 16 and y = top + 48 % of the height: 1920 - 90 = 1830
    // and 0.48 * 1040 = 499.2. At scale 1.5 the area 2880 x 1560 is first divided to 1920 x 1040,
    // which gives the same place. Saved places are clamped so that the whole bubble fits: 1920 -
    // 74 = 1846 and 1040 - 74 = 966. Where the bubble cannot fit, the left and top edges win.
    const StartupCase cases[] = {
        {"default: 16 from the right, 48 %", hd, std::nullopt, {1830, 499.2}},
        {"saved inside", hd, SavedPosition{300, 200}, {300, 200}},
        {"saved beyond the right and bottom", hd, SavedPosition{5000, 5000}, {1846, 966}},
        {"saved above and left", hd, SavedPosition{-300, -10}, {0, 0}},
        {"scale 1.5 default", scaled, std::nullopt, {1830, 499.2}},
        {"second monitor with an offset", offset, std::nullopt, {3110, 436}},
        {"saved on a monitor that is gone", offset, SavedPosition{100, 100}, {1920, 100}},
        {"work area smaller than the bubble: left/top edge", tiny, std::nullopt, {10, 20}},
    };
    for (const auto& c : cases) {
        const auto p = startup_position(logical_work_area(c.monitor), c.saved);
        // 48 % has no exact binary form, so the places are compared with a tolerance.
        EXPECT_NEAR(p.x, c.expected.x, 1e-9) << c.name;
        EXPECT_NEAR(p.y, c.expected.y, 1e-9) << c.name;
    }
}

TEST(PanelHeight, FollowsTheWorkArea) {
    struct Case {
        WorkArea area;
        double scale;
        double height;
    };
    // The height is the logical area's height less 20, at most 520 and at least 74. So 500 gives
    // 480, 800 gives 780 and is cut to 520, and 750 at scale 1.5 is 500 again and gives 480.
    const Case cases[] = {
        {{0, 0, 1000, 500}, 1.0, 480},
        {{0, 0, 1000, 800}, 1.0, 520},
        {{0, 0, 1500, 750}, 1.5, 480},
        // Too low for a panel: never below the bubble, never negative.
        {{0, 0, 1000, 95}, 1.0, 75},
        {{0, 0, 1000, 94}, 1.0, 74},
        {{0, 0, 1000, 19}, 1.0, 74},
        {{0, 0, 1000, 0}, 1.0, 74},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(panel_height(logical_work_area(Monitor{c.area, c.scale})), c.height) << c.area.height << " / " << c.scale;
    }
}

class Layout : public ::testing::Test {
protected:
    AppFixture f;
    // At scale 1 pixels and points are the same number; tests that need another monitor replace
    // this one.
    void SetUp() override { f.shell.set_monitor(Monitor{WorkArea{0, 0, 1920, 1040}, 1.0}); }
};

TEST_F(Layout, WideningAtTheRightEdgeKeepsTheBubblesRightEdgeAndSavesTheBubble) {
    f.place_main(1826, 400);  // 20 points from the right edge
    ASSERT_TRUE(apply_main_layout(f.app, true).ok());
    const auto st = f.main()->state();
    EXPECT_EQ(st.size, (LogicalSize{342, 520}));
    // The panel would reach 1826 + 342 = 2168, beyond the edge at 1920. It keeps the bubble's
    // right edge at 1900 instead and starts at 1900 - 342 = 1558.
    EXPECT_EQ(st.position, (LogicalPosition{1826 + 74 - 342, 400}));
    EXPECT_TRUE(st.visible);
    EXPECT_TRUE(st.always_on_top);
    EXPECT_EQ(f.saved_store().position, (SavedPosition{1826, 400}));
    EXPECT_TRUE(f.app.shared.lock()->expanded);
    EXPECT_EQ(f.state_events(), 1);

    ASSERT_TRUE(apply_main_layout(f.app, false).ok());
    const auto back = f.main()->state();
    EXPECT_EQ(back.size, (LogicalSize{74, 74}));
    // The collapse takes the saved place, not the panel's corner at 1558; otherwise each opening
    // near the right edge would move the bubble to the left.
    EXPECT_EQ(back.position, (LogicalPosition{1826, 400}));
    EXPECT_FALSE(f.app.shared.lock()->expanded);
}

TEST_F(Layout, OperationsRunInOrderSizePositionTopShowPin) {
    f.place_main(100, 100);
    // Placing the window may log operations of its own, and the comparison below allows no extra
    // entry.
    f.shell.clear_log();
    ASSERT_TRUE(apply_main_layout(f.app, true).ok());
    const std::vector<std::string> expected{"main.set_size", "main.set_position", "main.set_always_on_top", "main.show",
                                            "main.pin_topmost"};
    EXPECT_EQ(f.shell.operations(), expected);
}

TEST_F(Layout, PanelClampedToTheBottomOfALowWorkArea) {
    f.shell.set_monitor(Monitor{WorkArea{0, 0, 1000, 500}, 1.0});
    f.place_main(500, 450);
    ASSERT_TRUE(apply_main_layout(f.app, true).ok());
    EXPECT_EQ(f.main()->state().size, (LogicalSize{342, 480}));
    // The area of 500 leaves a panel of 480, so the lowest top edge is 500 - 480 = 20. Sideways
    // 500 + 342 = 842 still fits and x stays.
    EXPECT_EQ(f.main()->state().position, (LogicalPosition{500, 20}));
}

TEST_F(Layout, StartWithoutCookieOpensThePanelWithoutSavingAPosition) {
    // Start-up sets `expanded` before the window has the panel's size.
    f.set_flags(false, true, false);
    f.place_main(1830, 499.2);
    ASSERT_TRUE(apply_main_layout(f.app, true).ok());
    // With `expanded` already set this does not count as leaving the bubble, so no place is saved,
    // although the window still has the bubble's size.
    EXPECT_FALSE(f.saved_store().position.has_value());
    // Its right edge lies 16 points from the work area's right edge.
    EXPECT_DOUBLE_EQ(f.main()->state().position.x + 342, 1920 - 16);
    // A later collapse puts the bubble at the panel's corner (whole pixels, as the window reports it).
    ASSERT_TRUE(apply_main_layout(f.app, false).ok());
    // With no saved place the window keeps its top left corner, 1562, and the reported 499.2 has
    // become 499.
    EXPECT_EQ(f.main()->state().position, (LogicalPosition{1830 + 74 - 342, 499}));
}

TEST_F(Layout, ScaleFactorOneAndAHalf) {
    f.shell.set_monitor(Monitor{WorkArea{0, 0, 2880, 1560}, 1.5});
    f.place_main(1000, 300);
    ASSERT_TRUE(apply_main_layout(f.app, true).ok());
    // Places are points on both sides of the call. The logical area is 1920 x 1040, where the
    // panel ends at 1342 and 820, so nothing is clamped; mixing in the 1.5 would show here.
    EXPECT_EQ(f.main()->state().position, (LogicalPosition{1000, 300}));
    EXPECT_EQ(f.main()->state().size, (LogicalSize{342, 520}));
    EXPECT_EQ(f.saved_store().position, (SavedPosition{1000, 300}));
}

TEST_F(Layout, RadialMenuCentresOnTheBubbleAndClampsInACorner) {
    f.set_flags(true, false, false);
    f.place_main(800, 500);
    ASSERT_TRUE(open_radial_menu(f.app).ok());
    EXPECT_EQ(f.main()->state().size, (LogicalSize{330, 330}));
    // The bubble's centre is 800 + 37 = 837 and 500 + 37 = 537. Half of the menu is 165, which
    // gives 672 and 372.
    EXPECT_EQ(f.main()->state().position, (LogicalPosition{672, 372}));
    EXPECT_EQ(f.saved_store().position, (SavedPosition{800, 500}));
    {
        auto hold = f.app.shared.lock();
        EXPECT_TRUE(hold->radialOpen);
        EXPECT_FALSE(hold->expanded);
    }
    // A second right press closes it to the bubble.
    ASSERT_TRUE(open_radial_menu(f.app).ok());
    EXPECT_EQ(f.main()->state().size, (LogicalSize{74, 74}));
    // The way back uses the saved place, as the menu's own corner is at 672, 372.
    EXPECT_EQ(f.main()->state().position, (LogicalPosition{800, 500}));
    EXPECT_FALSE(f.app.shared.lock()->radialOpen);

    f.place_main(0, 0);
    ASSERT_TRUE(open_radial_menu(f.app).ok());
    // Centred on this bubble the menu would start at 37 - 165 = -128, so it is held at the area's
    // corner.
    EXPECT_EQ(f.main()->state().position, (LogicalPosition{0, 0}));
}

TEST_F(Layout, AllSectorOpensThePanelAtTheSavedBubblePosition) {
    f.set_flags(true, false, false);
    f.place_main(800, 500);
    ASSERT_TRUE(open_radial_menu(f.app).ok());
    ASSERT_TRUE(apply_main_layout(f.app, true).ok());  // "全部"
    // The window stands at 672, 372 as a menu when the panel is asked for. The panel must start
    // from the saved bubble, not from the menu's corner; it ends at 1142 and 1020 and needs no
    // clamp.
    EXPECT_EQ(f.main()->state().position, (LogicalPosition{800, 500}));
    EXPECT_EQ(f.main()->state().size.width, 342);
}

TEST_F(Layout, RadialMenuWhileSignedOutOpensThePanel) {
    // No flags are set, so the fixture is signed out, and the menu request leads to the panel
    // instead.
    f.place_main(800, 500);
    ASSERT_TRUE(open_radial_menu(f.app).ok());
    EXPECT_EQ(f.main()->state().size.width, 342);
    EXPECT_TRUE(f.app.shared.lock()->expanded);
}

TEST_F(Layout, RadialMenuStartsTheOneShotSynchronisation) {
    // Signed out by the flags, with a cookie whose first synchronisation has not answered yet.
    f.app.shared.lock()->session = "ts_session=a";
    // An error answer must not use up the chance to synchronise: the second press below has to
    // send a new request.
    f.api.answer([](const service::ApiRequest&) -> service::ApiResult { return service::ApiError{503, "down"}; });
    ASSERT_TRUE(open_radial_menu(f.app).ok());
    // The request is made outside this call, so the test waits for it and only then checks the
    // count.
    test::wait_until([&] { return f.api.requests().size() == 1; });
    ASSERT_EQ(f.api.requests().size(), 1u);
    EXPECT_EQ(f.api.requests()[0].path, "/api/desktop/menu");
    // The task clears the flag when it ends, so the next press starts one again.
    test::wait_until([&] { return !f.app.sync_running.load(); });
    ASSERT_TRUE(open_radial_menu(f.app).ok());
    test::wait_until([&] { return f.api.requests().size() == 2; });
    EXPECT_EQ(f.api.requests().size(), 2u);
}

struct MoveCase {
    double x;
    double y;
    bool persist;
    LogicalPosition window;
    std::optional<SavedPosition> saved;
};

TEST_F(Layout, MoveWindowRoundsHalvesAwayFromZeroAndSavesOnlyWhenAsked) {
    // Halves go away from zero: 100.5 becomes 101, -0.5 becomes -1 and -2.5 becomes -3. The saved
    // place is the rounded one. A place outside the monitor is kept here, because startup_position
    // clamps it when it is used.
    const MoveCase cases[] = {
        {100.5, 200.4, false, {101, 200}, std::nullopt},
        {100.5, 200.4, true, {101, 200}, SavedPosition{101, 200}},
        {-0.5, -2.5, true, {-1, -3}, SavedPosition{-1, -3}},
        {5000, 5000, true, {5000, 5000}, SavedPosition{5000, 5000}},  // no clamp
    };
    for (const auto& c : cases) {
        // A fixture for each row, so that a place saved by one row cannot satisfy the next.
        AppFixture g;
        ASSERT_TRUE(move_window(g.app, c.x, c.y, c.persist).ok());
        EXPECT_EQ(g.main()->state().position, c.window) << c.x << "," << c.y;
        EXPECT_EQ(g.saved_store().position, c.saved) << c.x << "," << c.y;
        EXPECT_EQ(g.state_events(), 0);
    }
    // A coordinate that is not finite is dropped without an error, whichever of the two it is, and
    // the window stays where it was.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    f.place_main(7, 8);
    ASSERT_TRUE(move_window(f.app, nan, 1, true).ok());
    ASSERT_TRUE(move_window(f.app, 1, std::numeric_limits<double>::infinity(), true).ok());
    EXPECT_EQ(f.main()->state().position, (LogicalPosition{7, 8}));
}

// Where the shell reads the pointer itself, the page's place is only asked for: the window goes
// where the shell puts it, and that place is saved.
TEST_F(Layout, MoveWindowSavesThePlaceTheShellGave) {
    for (const bool persist : {false, true}) {
        AppFixture g;
        auto state = g.main()->state();
        // This place differs from the requested one, which would round to 110, 21, so the checks
        // can tell which of the two was used and saved.
        state.pointer_place = LogicalPosition{300, 214};
        g.main()->set_state(state);
        ASSERT_TRUE(move_window(g.app, 110.4, 20.6, persist).ok());
        EXPECT_EQ(g.main()->state().position, (LogicalPosition{300, 214}));
        const std::optional<SavedPosition> saved = persist ? std::optional{SavedPosition{300, 214}} : std::nullopt;
        EXPECT_EQ(g.saved_store().position, saved);
    }
}

struct ShapeCase {
    LogicalSize size;
    // Empty means that no shape is set and the window keeps its full rectangle.
    std::optional<shell::WindowShape> shape;
};

TEST(MainWindowShape, FollowsWhatThePageDrawsInEachShape) {
    using Kind = shell::WindowShape::Kind;
    // The ellipses are the drawn circles inside a transparent margin: 74 - 2 * 6 = 62 and 330 - 2
    // * 7 = 316. The panel fills its window at both heights and only has its corners rounded by
    // 10.
    const ShapeCase cases[] = {
        {{74, 74}, shell::WindowShape{Kind::ellipse, 6, 6, 62, 62, 0}},
        {{330, 330}, shell::WindowShape{Kind::ellipse, 7, 7, 316, 316, 0}},
        {{342, 520}, shell::WindowShape{Kind::rounded_rectangle, 0, 0, 342, 520, 10}},
        {{342, 480}, shell::WindowShape{Kind::rounded_rectangle, 0, 0, 342, 480, 10}},
        // On its way from one shape to another: the whole window.
        {{200, 74}, std::nullopt},
        {{74, 330}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(main_window_shape(c.size), c.shape) << c.size.width << "x" << c.size.height;
}

TEST_F(Layout, FailuresKeepTheFlagsAndSendNoEvent) {
    f.place_main(100, 100);
    // The size is set before the position, so the refusal comes in the middle of the sequence. The
    // flag must still say what it said before.
    f.shell.fail("main.set_position", "position refused");
    auto r = apply_main_layout(f.app, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "position refused");
    EXPECT_FALSE(f.app.shared.lock()->expanded);
    EXPECT_EQ(f.state_events(), 0);

    f.shell.clear_failures();
    // Without a monitor there is no work area to clamp to, so the layout fails with its own text.
    f.shell.set_monitor(std::nullopt);
    EXPECT_EQ(apply_main_layout(f.app, true).error(), "找不到显示器");

    ASSERT_TRUE(f.main()->destroy().ok());
    EXPECT_EQ(apply_main_layout(f.app, true).error(), "悬浮球窗口不可用");
    // Moving needs the same window as the layout and reports its absence with the same text.
    EXPECT_EQ(move_window(f.app, 1, 2, false).error(), "悬浮球窗口不可用");
}

TEST_F(Layout, PoisonedStateFailsWithTheCommonText) {
    f.place_main(100, 100);
    f.poison();
    // A state that can no longer be locked is reported as an error like others; nothing throws
    // through the command.
    EXPECT_EQ(apply_main_layout(f.app, true).error(), "应用状态不可用");
    EXPECT_EQ(open_radial_menu(f.app).error(), "应用状态不可用");
    // move_window moves before it locks: the window has moved already.
    EXPECT_EQ(move_window(f.app, 3, 4, true).error(), "应用状态不可用");
    EXPECT_EQ(f.main()->state().position, (LogicalPosition{3, 4}));
}

// The first widening waits for its write: on a failure the bubble stays a bubble, and the
// command's answer is the write's error.
TEST_F(Layout, SaveFailureOnFirstWideningLeavesTheWindowAsItWas) {
    f.place_main(100, 100);
    // A path without a parent folder makes the write fail before anything reaches the disk.
    f.app.shared.lock()->storePath = "desktop.json";  // no folder part
    auto r = apply_main_layout(f.app, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "缓存目录无效");
    EXPECT_EQ(f.main()->state().size, (LogicalSize{74, 74}));

    // The same failure again, now through the command table, to see that the page is given the
    // write's error and not an early success.
    auto responder = std::make_shared<test::RecordingResponder>();
    shell::Invocation call{"set_expanded", {{"value", true}}, std::string(main_label), responder};
    // The failed attempt left the place in memory. Without this reset the next call would not be a
    // first widening and would not wait for a write.
    f.app.shared.lock()->store.position.reset();
    ASSERT_TRUE(dispatch_command(f.app, call));
    const auto answer = responder->wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "缓存目录无效");
    EXPECT_EQ(f.main()->state().size, (LogicalSize{74, 74}));
    // The place is kept in memory although it could not be written.
    EXPECT_TRUE(f.app.shared.lock()->store.position.has_value());
}

TEST(RevealWindow, UnminimisesThenTopShowFocusPin) {
    AppFixture f;
    auto st = f.main()->state();
    st.minimized = true;
    f.main()->set_state(st);
    // The log is emptied after the setup, so it holds only the calls of reveal_window.
    f.shell.clear_log();
    ASSERT_TRUE(reveal_window(f.app, *f.main()).ok());
    const std::vector<std::string> expected{"main.unminimize", "main.set_always_on_top", "main.show", "main.set_focus",
                                            "main.pin_topmost"};
    EXPECT_EQ(f.shell.operations(), expected);

    // The window is still revealed when its state cannot be read; only the unminimize step is left
    // out.
    f.shell.fail("main.is_minimized", "query failed");
    f.shell.clear_log();
    ASSERT_TRUE(reveal_window(f.app, *f.main()).ok());  // a failing query counts as not minimised
    EXPECT_EQ(f.shell.operations().front(), "main.set_always_on_top");
}

}  // namespace
}  // namespace tessaline
