#pragma once

// The labels of the program's windows: the bubble, the panel and the radial menu are all the
// window "main"; the viewer, the countdown and the broadcast window have one each.

#include <string_view>

namespace tessaline {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view viewer_label = "viewer";
inline constexpr std::string_view timer_label = "timer";
inline constexpr std::string_view broadcast_label = "broadcast";

}  // namespace tessaline
