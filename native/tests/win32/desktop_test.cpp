// The bubble's native input loop and pin_topmost on real windows: Wine draws them on an X
// display (Xvfb) and takes the mouse the tests move and press as a user's.
#include "platform/win32/native_windows.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/bubble_input.hpp"
#include "app/layout.hpp"
#include "support/fakes.hpp"
#include "win32_support.hpp"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

// A popup has no frame, so w and h are also its client size. Messages are pumped for 100 ms before
// returning, so that the window has settled; the result is null if creation failed.
HWND make_window(const wchar_t* title, DWORD style, int x, int y, int w, int h, bool show) {
    // Registered on the first call only, since a second registration of the same class name would
    // fail.
    static const ATOM cls = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_HIGHLIGHT + 1);
        wc.lpszClassName = L"TessalineDesktopTest";
        return RegisterClassExW(&wc);
    }();
    // The class is named by its atom, which Windows accepts in the low word of the class name
    // pointer.
    HWND hwnd = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(cls)), title, style, x, y, w, h,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (hwnd != nullptr && show) ShowWindow(hwnd, SW_SHOW);
    test::pump_for(100ms);
    return hwnd;
}

// Right and bottom lie just past the window: 74 wide at 300 gives 374.
ScreenRect rect_of(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return {r.left, r.top, r.right, r.bottom};
}

// Carries no movement, so the button acts wherever the cursor is; SetCursorPos has to come first.
void mouse_button(DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    SendInput(1, &in, sizeof in);
}

// A bubble window at (300, 300), 74 x 74, and the program's input loop on it, as start-up runs it.
class BubbleInput : public ::testing::Test {
protected:
    // The handle and the native service must be in place before the thread starts, because the
    // loop works on them from then on. The cursor is parked at (10, 10), outside the bubble's 300
    // to 374 square.
    void SetUp() override {
        bubble_ = make_window(L"bubble", WS_POPUP, 300, 300, 74, 74, true);
        ASSERT_NE(bubble_, nullptr);
        f_.app.services.native = &native_;
        auto st = f_.main()->state();
        st.native_handle = reinterpret_cast<std::uintptr_t>(bubble_);
        f_.main()->set_state(st);
        SetCursorPos(10, 10);
        loop_ = std::thread([this] {
            bubble_input_loop(f_.app, native_);
            ended_ = true;
        });
    }
    // Both buttons are released first, since a failed assertion may have left one down and
    // injected input would carry over into the next test. The window goes last, after the join,
    // because the loop uses its handle until it ends.
    void TearDown() override {
        mouse_button(MOUSEEVENTF_LEFTUP);
        mouse_button(MOUSEEVENTF_RIGHTUP);
        (void)f_.main()->destroy();
        // The loop may wait for this thread to take its window calls.
        EXPECT_TRUE(test::pump_until([this] { return ended_.load(); }));
        loop_.join();
        DestroyWindow(bubble_);
    }
    // Leaves the button down, so the caller must release it. The pauses give the loop, which runs
    // on its own thread, time to notice the new position before the press, and the press before
    // what follows.
    void press_at(int x, int y, DWORD down) {
        SetCursorPos(x, y);
        test::pump_for(60ms);
        mouse_button(down);
        test::pump_for(60ms);
    }

    test::AppFixture f_;
    platform::Win32NativeWindows native_;
    HWND bubble_ = nullptr;
    std::thread loop_;
    // Atomic because the loop's thread sets it while the test's thread polls it.
    std::atomic<bool> ended_{false};
};

TEST_F(BubbleInput, ADragMovesTheBubbleWithTheCursorAndSavesWhereItWasLeft) {
    press_at(310, 310, MOUSEEVENTF_LEFTDOWN);
    // The press took hold 10 pixels right of and below the corner, so a cursor at (350, 330) puts
    // the corner at (340, 320).
    SetCursorPos(350, 330);
    ASSERT_TRUE(test::pump_until([this] { return rect_of(bubble_).left == 340; })) << rect_of(bubble_).left;
    EXPECT_EQ(rect_of(bubble_), (ScreenRect{340, 320, 414, 394}));
    mouse_button(MOUSEEVENTF_LEFTUP);
    // The loop reacts to the release on its own thread, so the saved position has to be waited
    // for.
    ASSERT_TRUE(test::pump_until([this] { return f_.saved_store().position.has_value(); }));
    EXPECT_EQ(f_.saved_store().position, (SavedPosition{340, 320}));
    EXPECT_EQ(f_.state_events(), 0);
}

TEST_F(BubbleInput, AClickWhileSignedOutOpensThePanel) {
    press_at(320, 320, MOUSEEVENTF_LEFTDOWN);
    mouse_button(MOUSEEVENTF_LEFTUP);
    ASSERT_TRUE(test::pump_until([this] { return f_.main()->state().size.width == 342; }));
    EXPECT_EQ(rect_of(bubble_), (ScreenRect{300, 300, 374, 374}));  // clicked, not dragged
}

TEST_F(BubbleInput, ARightPressOpensTheRadialMenuWhileSignedIn) {
    f_.set_flags(true, false, false);
    press_at(320, 320, MOUSEEVENTF_RIGHTDOWN);
    mouse_button(MOUSEEVENTF_RIGHTUP);
    ASSERT_TRUE(test::pump_until([this] { return f_.main()->state().size.width == 330; }));
    EXPECT_TRUE(f_.app.shared.lock()->radialOpen);
}

TEST_F(BubbleInput, PressesOutsideTheBubbleAreLeftAlone) {
    press_at(600, 600, MOUSEEVENTF_LEFTDOWN);
    SetCursorPos(650, 650);
    // Nothing is expected to happen, so there is no condition to wait for; the fixed pauses give a
    // wrong reaction time to show.
    test::pump_for(300ms);
    mouse_button(MOUSEEVENTF_LEFTUP);
    test::pump_for(300ms);
    EXPECT_EQ(rect_of(bubble_), (ScreenRect{300, 300, 374, 374}));
    EXPECT_EQ(f_.main()->state().size.width, 74);
}

// A left-handed user swaps the buttons (SM_SWAPBUTTON): the physical right button is then the
// main one, and GetAsyncKeyState still reads the physical buttons.
class SwappedButtons : public BubbleInput {
protected:
    // SwapMouseButton returns the earlier setting, so the first check demands buttons that were
    // not swapped, the state TearDown goes back to. The swap comes before the base set-up so that
    // the loop starts with it in force.
    void SetUp() override {
        ASSERT_FALSE(SwapMouseButton(TRUE));
        ASSERT_TRUE(GetSystemMetrics(SM_SWAPBUTTON));
        BubbleInput::SetUp();
    }
    // The loop is ended while the swap still holds. The setting belongs to the whole desktop and
    // not to this process, so it must be put back.
    void TearDown() override {
        BubbleInput::TearDown();
        SwapMouseButton(FALSE);
    }
};

TEST_F(SwappedButtons, ThePhysicalRightButtonDragsTheBubble) {
    press_at(310, 310, MOUSEEVENTF_RIGHTDOWN);
    SetCursorPos(350, 330);
    ASSERT_TRUE(test::pump_until([this] { return rect_of(bubble_).left == 340; })) << rect_of(bubble_).left;
    mouse_button(MOUSEEVENTF_RIGHTUP);
    ASSERT_TRUE(test::pump_until([this] { return f_.saved_store().position.has_value(); }));
    EXPECT_EQ(f_.saved_store().position, (SavedPosition{340, 320}));
    // Still the bubble's width: the right button dragged and did not open the menu as well.
    EXPECT_EQ(f_.main()->state().size.width, 74);
}

TEST_F(SwappedButtons, ThePhysicalLeftButtonOpensTheRadialMenu) {
    f_.set_flags(true, false, false);
    press_at(320, 320, MOUSEEVENTF_LEFTDOWN);
    mouse_button(MOUSEEVENTF_LEFTUP);
    ASSERT_TRUE(test::pump_until([this] { return f_.main()->state().size.width == 330; }));
    EXPECT_TRUE(f_.app.shared.lock()->radialOpen);
}

bool topmost(HWND hwnd) { return (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }

TEST(PinTopmost, TopOfTheBandShownNotActivatedMovedOrResized) {
    HWND active = make_window(L"active", WS_OVERLAPPEDWINDOW, 50, 50, 300, 200, true);
    // Created hidden, so that being visible afterwards can only come from pin_topmost.
    HWND pinned = make_window(L"pinned", WS_POPUP, 400, 120, 74, 74, false);
    SetForegroundWindow(active);
    test::pump_for(100ms);
    // Windows may refuse SetForegroundWindow, so the test remembers whichever window is in front
    // and later expects the same one.
    const HWND foreground = GetForegroundWindow();
    ASSERT_FALSE(topmost(pinned));
    ASSERT_FALSE(IsWindowVisible(pinned));

    platform::Win32NativeWindows native;
    native.pin_topmost(reinterpret_cast<std::uintptr_t>(pinned));
    test::pump_for(100ms);
    EXPECT_TRUE(topmost(pinned));
    EXPECT_TRUE(IsWindowVisible(pinned));
    EXPECT_EQ(rect_of(pinned), (ScreenRect{400, 120, 474, 194}));
    EXPECT_EQ(GetForegroundWindow(), foreground);
    DestroyWindow(pinned);
    DestroyWindow(active);
}

// No input loop here: apply_main_layout is called directly and can reach the real window only
// through the native_handle put into the state.
TEST(PinTopmost, TheLayoutPinsTheMainWindowByItsHandle) {
    HWND bubble = make_window(L"bubble", WS_POPUP, 200, 200, 74, 74, true);
    test::AppFixture f;
    platform::Win32NativeWindows native;
    f.app.services.native = &native;
    auto st = f.main()->state();
    st.native_handle = reinterpret_cast<std::uintptr_t>(bubble);
    f.main()->set_state(st);
    // Without this the check at the end would also pass for a window that was topmost from the
    // start.
    ASSERT_FALSE(topmost(bubble));
    ASSERT_TRUE(apply_main_layout(f.app, false).ok());
    EXPECT_TRUE(topmost(bubble));
    DestroyWindow(bubble);
}

}  // namespace
}  // namespace tessaline
