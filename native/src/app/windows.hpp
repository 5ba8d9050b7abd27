#pragma once

// The countdown window "timer" and the broadcast window "broadcast".

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tessaline {

class App;

inline constexpr const char* broadcast_window_missing_text = "广播窗口不可用";

[[nodiscard]] shell::WindowOptions timer_window_options();
[[nodiscard]] shell::WindowOptions broadcast_window_options();

// Builds the hidden broadcast window whose close request only hides it.
[[nodiscard]] Result<void> create_broadcast_window(App& app);

[[nodiscard]] Result<void> open_timer(App& app);
[[nodiscard]] Result<void> broadcast_visibility(App& app, bool visible);

// The close handler of "broadcast": prevents the close and hides the window.
bool hide_broadcast_on_close(App& app);

}  // namespace tessaline
