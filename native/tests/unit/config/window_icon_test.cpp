#include "assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace tessaline {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel pixel_at(const IconImage& icon, std::uint32_t x, std::uint32_t y) {
    const auto* p = &icon.rgba[(y * icon.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel teal{0x17, 0x6e, 0x65, 0xff};
constexpr Pixel white{0xff, 0xff, 0xff, 0xff};
constexpr Pixel orange{0xf4, 0x8d, 0x61, 0xff};

TEST(WindowIcon, IsA48By48RgbaImage) {
    const IconImage icon = default_window_icon();
    EXPECT_EQ(icon.width, 48u);
    EXPECT_EQ(icon.height, 48u);
    EXPECT_EQ(icon.rgba.size(), 9216u);
}

TEST(WindowIcon, CornersAreTransparentAndEdgesSmooth) {
    const IconImage icon = default_window_icon();
    for (auto [x, y] : {std::pair{0u, 0u}, {47u, 0u}, {0u, 47u}, {47u, 47u}, {1u, 1u}}) {
        EXPECT_EQ(pixel_at(icon, x, y)[3], 0) << x << "," << y;
    }
    bool partial = false;
    for (std::uint32_t i = 0; i < 48 * 48; ++i) partial |= icon.rgba[i * 4 + 3] > 0 && icon.rgba[i * 4 + 3] < 255;
    EXPECT_TRUE(partial) << "rounded corners are anti-aliased";
}

TEST(WindowIcon, CentreShowsTheWhiteMarkOnTeal) {
    const IconImage icon = default_window_icon();
    EXPECT_EQ(pixel_at(icon, 24, 24), white);
    EXPECT_EQ(pixel_at(icon, 12, 36), teal);
    for (std::uint32_t y = 16; y < 32; ++y) {
        for (std::uint32_t x = 16; x < 32; ++x) {
            const Pixel p = pixel_at(icon, x, y);
            EXPECT_EQ(p[3], 255) << x << "," << y;
            for (int c = 0; c < 3; ++c) {
                EXPECT_GE(p[c], teal[c]) << x << "," << y;  // between teal and white: no other colour
            }
        }
    }
}

TEST(WindowIcon, HasTheOrangeDot) {
    const IconImage icon = default_window_icon();
    int orange_pixels = 0;
    for (std::uint32_t y = 0; y < 48; ++y) {
        for (std::uint32_t x = 0; x < 48; ++x) orange_pixels += pixel_at(icon, x, y) == orange;
    }
    EXPECT_GT(orange_pixels, 10);
}

}  // namespace
}  // namespace tessaline
