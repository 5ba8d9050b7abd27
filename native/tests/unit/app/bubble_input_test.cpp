/*
 * Drives the pointer logic of the bubble at two levels. Script feeds InputTracker hand-made polls
 * on an invented clock and looks at the actions it returns: click, move, save position, toggle the
 * radial menu, select a sector. NativeWorld runs poll_bubble_input over a queue of fake samples
 * and looks at what those actions did to the windows and the saved store. A gesture spans several
 * polls, since the tracker remembers the press between them, so the order of the samples is part
 * of each case.
 */
#include "app/bubble_input.hpp"

#include <gtest/gtest.h>

#include "app/layout.hpp"
#include "support/fakes.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using Kind = InputAction::Kind;
using test::AppFixture;

// A bubble at (1000, 400) 74 x 74 on screen, and the script of polls a test feeds it.
struct Script {
    // Tracker and script start from the same invented instant, so the timing cases do not depend
    // on how fast the test runs.
    InputTracker tracker{InputTracker::Clock::time_point{} + 10s};
    InputTracker::Clock::time_point now = InputTracker::Clock::time_point{} + 10s;
    ScreenRect window{1000, 400, 1074, 474};
    bool expanded = false;
    bool radial = false;

    std::vector<InputAction> at(int x, int y, bool left, bool right = false, std::chrono::milliseconds later = 12ms) {
        // Time advances before the poll, 12 ms unless the test says otherwise. The window,
        // expanded and radial fields are read at the call, so a test changes them between polls to
        // imitate the application reacting.
        now += later;
        return tracker.poll(InputPoll{{x, y}, window, left, right, expanded, radial}, now);
    }
};

bool has(const std::vector<InputAction>& actions, Kind kind) {
    for (const auto& a : actions) {
        if (a.kind == kind) return true;
    }
    return false;
}

TEST(InputTracker, FiveMovedPixelsAreStillAClickSixAreADrag) {
    Script s;
    s.at(1030, 430, true);
    // The distance is the sum of both axes: 3 + 2 = 5 is still a click, while 3 + 3 = 6 below
    // starts a drag.
    EXPECT_TRUE(s.at(1033, 432, true).empty());
    EXPECT_TRUE(has(s.at(1033, 432, false), Kind::click));

    Script d;
    d.at(1030, 430, true);
    const auto moved = d.at(1033, 433, true);
    ASSERT_EQ(moved.size(), 1u);
    // From the first move the window follows the cursor exactly, the first pixels included.
    EXPECT_EQ(moved[0], (InputAction{Kind::move_window, false, {1003, 403}}));
    // Back within two pixels of the press it is still a drag: the limit matters for starting one,
    // not for keeping it. The window goes to 1000 + (1031 - 1030) = 1001.
    EXPECT_EQ(d.at(1031, 431, true)[0].point, (ScreenPoint{1001, 401}));
    const auto released = d.at(1031, 431, false);
    // The release of a drag gives the save alone, with no click beside it.
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].kind, Kind::save_position);
}

TEST(InputTracker, ClicksCloserThan350MsCountOnce) {
    for (const auto& [gap, clicks] : {std::pair{300ms, 1}, std::pair{400ms, 2}}) {
        Script s;
        int n = 0;
        s.at(1030, 430, true);
        n += has(s.at(1030, 430, false), Kind::click);
        // The release that follows adds its own 12 ms, so click to click is exactly the gap: 288 +
        // 12 = 300.
        s.at(1030, 430, true, false, gap - 12ms);
        n += has(s.at(1030, 430, false), Kind::click);
        EXPECT_EQ(n, clicks) << gap.count();
    }
}

TEST(InputTracker, HeaderZoneOfThePanel) {
    struct Case {
        int dx;
        int dy;
        bool drags;
    };
    // The cases sit on both sides of the zone's edges: it reaches 296 across and 61 down, while
    // 297 (342 - 45) and 62 are already outside.
    for (const Case c : {Case{10, 10, true}, Case{342 - 46, 61, true}, Case{342 - 45, 10, false}, Case{10, 62, false}}) {
        Script s;
        s.expanded = true;
        s.window = {1000, 400, 1342, 920};
        s.at(1000 + c.dx, 400 + c.dy, true);
        // Twenty pixels are well past the drag limit, so the starting point alone decides whether
        // the window moves.
        const auto moved = s.at(1000 + c.dx + 20, 400 + c.dy, true);
        EXPECT_EQ(has(moved, Kind::move_window), c.drags) << c.dx << "," << c.dy;
        // On the open panel a release is never a bubble click, whether the press began in the
        // header or below it.
        EXPECT_FALSE(has(s.at(1000 + c.dx + 20, 400 + c.dy, false), Kind::click));
    }
}

TEST(InputTracker, RightPressTogglesTheRadialMenuOnlyOverTheBubble) {
    Script s;
    auto open = s.at(1030, 430, false, true);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0], (InputAction{Kind::toggle_radial, false, {}}));
    EXPECT_TRUE(s.at(1030, 430, false, true).empty());  // held, not a new press
    // The button has to be seen up before another press counts, hence the released polls between
    // the steps.
    s.at(1030, 430, false, false);
    s.radial = true;
    // The flag tells whether the menu was open when the press came: false above, true here.
    EXPECT_EQ(s.at(1030, 430, false, true)[0], (InputAction{Kind::toggle_radial, true, {}}));
    s.at(1030, 430, false, false);
    EXPECT_TRUE(s.at(900, 430, false, true).empty());  // outside the window
    s.at(900, 430, false, false);
    s.expanded = true;
    s.radial = false;
    EXPECT_TRUE(s.at(1030, 430, false, true).empty());  // on the panel
}

TEST(InputTracker, ReleaseOnTheRadialMenuSelectsWherePressedInside) {
    Script s;
    s.radial = true;
    s.window = {900, 300, 1230, 630};
    s.at(1065, 310, true);
    const auto released = s.at(1066, 312, false);
    ASSERT_EQ(released.size(), 1u);
    // The point is where the button was released, relative to the window's corner: 1066 - 900 =
    // 166 and 312 - 300 = 12.
    EXPECT_EQ(released[0], (InputAction{Kind::select_sector, false, {166, 12}}));
    // A press that began outside selects nothing.
    s.at(100, 100, true);
    EXPECT_TRUE(s.at(1066, 312, false).empty());
}

TEST(InputTracker, PressDroppedWhenThePanelOpensBeforeItMoves) {
    Script s;
    s.at(1030, 430, true);
    // The panel opens while the button is still held. The tracker has to forget that press, or its
    // release would count as a click on a bubble that is no longer there.
    s.expanded = true;
    s.window = {1000, 400, 1342, 920};
    EXPECT_TRUE(s.at(1030, 430, true).empty());
    EXPECT_EQ(s.tracker.press(), PressKind::none);
    EXPECT_TRUE(s.at(1030, 430, false).empty());
}

// The loop over the native calls, on an application whose window "main" has a native handle.
struct NativeWorld {
    AppFixture f;
    platform::fake::FakeNativeWindows native;
    InputTracker tracker{InputTracker::Clock::now()};
    NativeWorld() {
        // The application gets the same fake the polls use, so windows it pins by itself are
        // recorded there too.
        f.app.services.native = &native;
        auto st = f.main()->state();
        st.native_handle = 0x1234;
        f.main()->set_state(st);
    }
    // Queues what the next polls see: the bubble at (1000, 400), 74 x 74.
    void see(int x, int y, bool left, bool right = false) {
        // The rectangle stays the same whatever the window did before; a test that needs the moved
        // one queues its own sample.
        native.samples.push_back(InputSample{{x, y}, ScreenRect{1000, 400, 1074, 474}, left, right});
    }
    void run_polls(int n) {
        // A poll returns false once the main window is gone, so true here means the loop would go
        // on.
        for (int i = 0; i < n; ++i) ASSERT_TRUE(poll_bubble_input(f.app, native, tracker));
    }
};

// The native calls speak physical pixels, the saved position and the radial menu's geometry
// logical points: each case at 100 % and at 150 %.
constexpr double scales[] = {1.0, 1.5};

TEST(BubbleInputLoop, DragMovesTheWindowAndSavesWhereItWasLeft) {
    for (const double s : scales) {
        NativeWorld w;
        w.f.shell.set_monitor(shell::Monitor{shell::WorkArea{0, 0, 1920, 1040}, s});
        w.see(1010, 410, true);
        w.see(1030, 420, true);
        w.run_polls(2);
        // The cursor went 20 right and 10 down from the press, so the corner goes from (1000, 400)
        // to (1020, 410), in physical pixels at both scales.
        ASSERT_EQ(w.native.moves, (std::vector<ScreenPoint>{{1020, 410}})) << s;
        // The release: the window's rectangle now, in logical points at the monitor's scale.
        w.native.samples.push_back(InputSample{{1030, 420}, w.native.window, false, false});
        w.run_polls(1);
        // At 150 % the pixel corner 1020 is saved as 680 points.
        EXPECT_EQ(w.f.saved_store().position, (SavedPosition{1020 / s, 410 / s})) << s;
        // Saving the position sends no state event.
        EXPECT_EQ(w.f.state_events(), 0) << s;
    }
}

TEST(BubbleInputLoop, AReleaseOnTheRadialMenuSelectsBySectorInLogicalPoints) {
    enum class Then { panel, bubble, countdown };
    struct Case {
        const char* name;
        double x;  // the release, logical points from the radial window's corner
        double y;
        Then then;
    };
    // No entries: two sectors, "全部" right of the vertical through the centre, "倒计时" left of it.
    const Case cases[] = {
        {"the sector 全部", 230, 230, Then::panel},
        {"the sector 倒计时", 100, 230, Then::countdown},
        {"the centre disc", 170, 160, Then::bubble},
    };
    for (const double s : scales) {
        for (const auto& c : cases) {
            NativeWorld w;
            w.f.shell.set_monitor(shell::Monitor{shell::WorkArea{0, 0, 1920, 1040}, s});
            w.f.set_flags(true, false, true);
            // The menu is 330 points wide, which at 150 % is 495 pixels: from 600 to 1095.
            const ScreenRect radial{600, 300, 600 + static_cast<int>(330 * s), 300 + static_cast<int>(330 * s)};
            // At 150 % the point 230 lies 345 pixels in, at (945, 645); taken for points unscaled,
            // it would fall outside the 330-point menu.
            const ScreenPoint at{radial.left + static_cast<int>(c.x * s), radial.top + static_cast<int>(c.y * s)};
            // Press and release share one point inside the menu, since a press begun outside would
            // select nothing.
            w.native.samples.push_back(InputSample{at, radial, true, false});
            w.native.samples.push_back(InputSample{at, radial, false, false});
            w.run_polls(2);
            EXPECT_EQ(w.f.main()->state().size.width, c.then == Then::panel ? 342 : 74) << c.name << " at " << s;
            EXPECT_EQ(w.f.shell.window(timer_label) != nullptr, c.then == Then::countdown) << c.name << " at " << s;
        }
    }
}

TEST(BubbleInputLoop, AClickOpensThePanelWhileSignedOut) {
    NativeWorld w;
    w.see(1010, 410, true);
    w.see(1010, 410, false);
    w.run_polls(2);
    EXPECT_EQ(w.f.main()->state().size.width, 342);
    EXPECT_TRUE(w.native.moves.empty());
}

TEST(BubbleInputLoop, ARightPressOpensTheRadialMenuWhileSignedIn) {
    NativeWorld w;
    w.f.set_flags(true, false, false);
    w.see(1010, 410, false, true);
    w.run_polls(1);
    // 330 is the width of the main window while it shows the radial menu.
    EXPECT_EQ(w.f.main()->state().size.width, 330);
    EXPECT_TRUE(w.f.app.shared.lock()->radialOpen);
}

TEST(BubbleInputLoop, SkipsPollsWithoutAHandleOrASample) {
    NativeWorld w;
    auto st = w.f.main()->state();
    st.native_handle.reset();
    w.f.main()->set_state(st);
    w.see(1010, 410, true);
    w.run_polls(1);
    // The handle is checked before the native query, so the queued press is still untouched.
    EXPECT_EQ(w.native.samples_taken, 0);

    st.native_handle = 0x1234;
    w.f.main()->set_state(st);
    // Assigning the list also drops that leftover press.
    w.native.samples = {std::nullopt};  // a failing query: the press below is a new one
    w.run_polls(1);
    w.see(1010, 410, true);
    w.see(1040, 440, true);
    w.run_polls(2);
    // Press at (1010, 410), then 30 further on both axes: the drag starts from the press seen
    // after the failed query.
    EXPECT_EQ(w.native.moves, (std::vector<ScreenPoint>{{1030, 430}}));
}

TEST(BubbleInputLoop, EndsWhenTheMainWindowIsGone) {
    NativeWorld w;
    ASSERT_TRUE(w.f.main()->destroy().ok());
    EXPECT_FALSE(poll_bubble_input(w.f.app, w.native, w.tracker));
}

TEST(PinTopmost, PinsByTheNativeHandleOnlyWhereThereAreNativeCalls) {
    NativeWorld w;
    ASSERT_TRUE(apply_main_layout(w.f.app, true).ok());
    // One layout pass pins the window once, by the handle from its state.
    EXPECT_EQ(w.native.pinned, (std::vector<std::uintptr_t>{0x1234}));

    auto st = w.f.main()->state();
    st.native_handle.reset();
    w.f.main()->set_state(st);
    pin_topmost(w.f.app, *w.f.main());
    // Without a handle the second call adds nothing, so the count stays at the one from the
    // layout.
    EXPECT_EQ(w.native.pinned.size(), 1u);
}

}  // namespace
}  // namespace tessaline
