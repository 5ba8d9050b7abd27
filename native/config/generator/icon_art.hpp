#pragma once

// The product icon, drawn from its shapes at any size: a teal square with rounded transparent
// corners, a white "T" and an orange dot ringed in white, as on the bubble. The committed
// icon files and the built-in window icon are all rendered from here.

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessaline::asset_build {

// Straight (not premultiplied) RGBA, rows from the top, anti-aliased.
[[nodiscard]] std::vector<std::uint8_t> render_icon(std::uint32_t size);

[[nodiscard]] Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height);

// A Windows icon holding the artwork at each size (1 to 256): PNG entries from 128 up, BMP below.
[[nodiscard]] Result<std::string> encode_ico(std::span<const std::uint32_t> sizes);

// The C++ source defining default_window_icon() at 48 x 48.
[[nodiscard]] std::string window_icon_source();

}  // namespace tessaline::asset_build
