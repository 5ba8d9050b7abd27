#pragma once

// Mouse input over the window "main" read natively: right press toggles the radial menu,
// a press on the bubble or the panel's header drags, a release on the radial menu selects
// a sector, a click on the bubble runs bubble_click. Where the platform has no native window
// calls (Linux) the page handles all of this itself and no poll runs.

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/native_windows.hpp"

namespace tessaline {

class App;

enum class PressKind { none, bubble, header };

// What one poll saw.
struct InputPoll {
    ScreenPoint cursor;
    ScreenRect window;
    bool left = false;
    bool right = false;
    bool expanded = false;
    bool radial_open = false;
};

// What the loop must do after a poll.
struct InputAction {
    enum class Kind { toggle_radial, select_sector, move_window, save_position, click };
    Kind kind;
    bool radial_open = false;   // toggle_radial: the menu is open (close it)
    ScreenPoint point;          // select_sector: release point relative to the window; move_window: new origin
    bool operator==(const InputAction&) const = default;
};

class InputTracker {
public:
    using Clock = std::chrono::steady_clock;
    explicit InputTracker(Clock::time_point start) : last_click_(start - std::chrono::seconds(1)) {}

    [[nodiscard]] std::vector<InputAction> poll(const InputPoll& p, Clock::time_point now);

    [[nodiscard]] PressKind press() const { return press_; }

private:
    PressKind press_ = PressKind::none;
    bool moved_ = false;
    bool radial_press_ = false;
    ScreenPoint press_cursor_;
    ScreenPoint press_window_;
    Clock::time_point last_click_;
    bool prev_left_ = false;
    bool prev_right_ = false;
};

// Carries out what one poll asked for, on the window with that native handle.
void run_input_actions(App& app, NativeWindows& native, std::uintptr_t handle, const std::vector<InputAction>& actions);

inline constexpr std::chrono::milliseconds input_poll_interval{12};

// One poll: sleeps, reads the cursor, the window and the buttons and acts on them. False when
// the window "main" no longer exists, which ends the loop.
[[nodiscard]] bool poll_bubble_input(App& app, NativeWindows& native, InputTracker& tracker);

// The bubble input thread's body: polls until the window "main" is gone.
void bubble_input_loop(App& app, NativeWindows& native);

}  // namespace tessaline
