#pragma once

// The three shapes of the window "main" (bubble, panel, radial menu) and where they go.

#include <optional>

#include "app/front_state.hpp"
#include "app/records.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tessaline {

class App;

inline constexpr const char* main_window_missing_text = "悬浮球窗口不可用";
inline constexpr const char* no_monitor_text = "找不到显示器";

inline constexpr double bubble_size = 74.0;
inline constexpr double panel_width = 342.0;
inline constexpr double panel_max_height = 520.0;
inline constexpr double radial_size = 330.0;

// A monitor's work area in logical points.
struct LogicalArea {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    double height = 0;  // h / s
};

[[nodiscard]] LogicalArea logical_work_area(const shell::Monitor& monitor);

// clamp(v, lo, hi); a range turned upside down by a too small work area gives lo.
[[nodiscard]] double clamp_to(double v, double lo, double hi);

// The work area's height less 20, at most 520, at least the bubble's 74.
[[nodiscard]] double panel_height(const LogicalArea& area);

// Where the bubble goes at start-up: the saved position brought into the work area, else
// 16 points from the right edge at 48 % of the height.
[[nodiscard]] shell::LogicalPosition startup_position(const LogicalArea& area, const std::optional<SavedPosition>& saved);

// Bubble (false) or panel (true), placed in the work area; sets the flags and emits the state.
[[nodiscard]] Result<void> apply_main_layout(App& app, bool expanded);

[[nodiscard]] Result<FrontState> set_expanded(App& app, bool value);
[[nodiscard]] Result<FrontState> open_radial_menu(App& app);
[[nodiscard]] Result<FrontState> close_radial_menu(App& app);
// What the panel page draws in each shape of "main": the bubble's 62-point circle 6 points in,
// the radial menu's disc of radius 158 at its centre, the panel's rectangle with 10-point corners.
[[nodiscard]] std::optional<shell::WindowShape> main_window_shape(shell::LogicalSize size);

// The page's drag: no clamp, no event; saves only with persist_position, the place the shell gave.
[[nodiscard]] Result<void> move_window(App& app, double x, double y, bool persist_position);

// Puts the window at the top of the always-on-top band on the calling thread: by the platform's
// native window calls where there are some and the window has a native handle, else by the shell.
void pin_topmost(App& app, shell::Window& window);
// Unminimise, always on top, show, focus, then pin.
[[nodiscard]] Result<void> reveal_window(App& app, shell::Window& window);

// Swaps `sync_running` on and starts the one-shot synchronisation when it was off.
void start_one_shot_sync(App& app);

}  // namespace tessaline
