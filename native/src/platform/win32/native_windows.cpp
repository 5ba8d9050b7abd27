/*
 * Wraps a few window calls for callers that hold a handle as a plain integer. Failed queries give
 * an empty optional, while the results of pinning and moving are dropped.
 */
#include "platform/win32/native_windows.hpp"

#include <windows.h>

namespace tessaline::platform {
namespace {

HWND window_of(std::uintptr_t handle) { return reinterpret_cast<HWND>(handle); }

// The high bit means down at this moment; the low bit is masked out, so 0x8001 counts as down and
// 0x0001 does not.
bool is_down(int key) { return (static_cast<unsigned short>(GetAsyncKeyState(key)) & 0x8000) != 0; }

}  // namespace

void Win32NativeWindows::pin_topmost(std::uintptr_t handle) {
    static_assert((SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW) == 0x0053);
    (void)SetWindowPos(window_of(handle), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

// A sample is whole or absent: without the cursor or the rectangle there is none.
std::optional<InputSample> Win32NativeWindows::sample_input(std::uintptr_t handle) {
    POINT cursor{};
    if (!GetCursorPos(&cursor)) return std::nullopt;
    const auto rect = window_rect(handle);
    if (!rect) return std::nullopt;
    // GetAsyncKeyState reads the physical buttons; a left-handed user who swapped them
    // (SM_SWAPBUTTON) presses the right one as the main button.
    const bool swapped = GetSystemMetrics(SM_SWAPBUTTON) != 0;
    const bool left = is_down(VK_LBUTTON);
    const bool right = is_down(VK_RBUTTON);
    // The result is in main and secondary order: with swapped buttons, pressing the physical right
    // one sets the first flag.
    return InputSample{{cursor.x, cursor.y}, *rect, swapped ? right : left, swapped ? left : right};
}

std::optional<ScreenRect> Win32NativeWindows::window_rect(std::uintptr_t handle) {
    RECT r{};
    if (!GetWindowRect(window_of(handle), &r)) return std::nullopt;
    return ScreenRect{r.left, r.top, r.right, r.bottom};
}

void Win32NativeWindows::move_window(std::uintptr_t handle, ScreenPoint origin) {
    static_assert((SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE) == 0x0015);
    (void)SetWindowPos(window_of(handle), nullptr, origin.x, origin.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace tessaline::platform
