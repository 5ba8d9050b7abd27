#pragma once

// The direct Win32 calls on a window handle, made on the calling thread: keeping a window at
// the top of the always-on-top band, and what the bubble input thread reads and moves.

#include "platform/native_windows.hpp"

namespace tessaline::platform {

class Win32NativeWindows final : public NativeWindows {
public:
    void pin_topmost(std::uintptr_t handle) override;
    [[nodiscard]] std::optional<InputSample> sample_input(std::uintptr_t handle) override;
    [[nodiscard]] std::optional<ScreenRect> window_rect(std::uintptr_t handle) override;
    void move_window(std::uintptr_t handle, ScreenPoint origin) override;
};

}  // namespace tessaline::platform
