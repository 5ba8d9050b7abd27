#pragma once

// Calls made directly on a window's native handle, on the calling thread, beside the shell:
// keeping a window at the top of the always-on-top band and the bubble's mouse input. Windows
// has them (platform/win32); where the platform has none, the program runs without them.

#include <cstdint>
#include <optional>

namespace tessaline {

// Physical pixels of the virtual screen.
struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const ScreenRect&) const = default;
};

// The cursor, the window's rectangle and the two mouse buttons at one moment.
struct InputSample {
    ScreenPoint cursor;
    ScreenRect window;
    bool left = false;
    bool right = false;
};

class NativeWindows {
public:
    virtual ~NativeWindows() = default;

    // Top of the always-on-top band, shown, neither activated, moved nor resized; failures ignored.
    virtual void pin_topmost(std::uintptr_t handle) = 0;
    // Nothing when a query fails.
    [[nodiscard]] virtual std::optional<InputSample> sample_input(std::uintptr_t handle) = 0;
    [[nodiscard]] virtual std::optional<ScreenRect> window_rect(std::uintptr_t handle) = 0;
    // Moves the window's top-left corner, keeping its size and place in the z-order; failures ignored.
    virtual void move_window(std::uintptr_t handle, ScreenPoint origin) = 0;
};

}  // namespace tessaline
