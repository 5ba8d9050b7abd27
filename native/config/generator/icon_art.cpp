/*
 * Rasterises fixed vector artwork and packs the pixels as PNG, ICO or C++ source. paint_at gives
 * the colour of one point in the unit square, render_icon averages many such points into RGBA
 * bytes, and the encoders start from those bytes. encode_ico renders afresh at each requested size
 * instead of scaling one image, then stores either encode_png output or a bitmap. No state
 * survives a call: the put helpers append to the caller's string, so the order of calls is the
 * byte order of the result. ICO numbers are little-endian and PNG numbers big-endian, hence the
 * separate helpers.
 */
#include "icon_art.hpp"

#include "asset_build.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tessaline::asset_build {

namespace {

// Channels run from 0 to 255 but are held as doubles, so render_icon can sum samples and round
// once at the end.
struct Rgb {
    double r, g, b;
};

constexpr Rgb teal{0x17, 0x6e, 0x65};
constexpr Rgb white{0xff, 0xff, 0xff};
constexpr Rgb orange{0xf4, 0x8d, 0x61};

// Shapes in a unit square, y down.
constexpr double tile_margin = 1.0 / 32;
constexpr double tile_radius = 0.19;
constexpr double stroke_radius = 0.012;
struct Box {
    double x0, y0, x1, y1;
};
constexpr Box t_bar{0.28, 0.30, 0.72, 0.42};
constexpr Box t_stem{0.44, 0.30, 0.56, 0.78};
// dot_ring is the outer radius of a full white disc. The orange dot covers its middle, leaving a
// ring 0.025 wide, or 1.2 pixels at size 48.
constexpr double dot_x = 0.80, dot_y = 0.20, dot_radius = 0.07, dot_ring = 0.095;

// Clamping finds the nearest point of the box shrunk by r, and the point is inside if it lies
// within r of that. For the tile, (0.04, 0.04) clamps to (0.22125, 0.22125); the squared distance
// 0.0657 exceeds 0.0361, so the corner is cut. r must not exceed half the shorter side, or the
// clamp bounds cross.
bool in_rounded_box(double x, double y, const Box& b, double r) {
    if (x < b.x0 || x > b.x1 || y < b.y0 || y > b.y1) return false;
    const double cx = std::clamp(x, b.x0 + r, b.x1 - r);
    const double cy = std::clamp(y, b.y0 + r, b.y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool in_circle(double x, double y, double r) { return (x - dot_x) * (x - dot_x) + (y - dot_y) * (y - dot_y) <= r * r; }

// The colour at one point, or nothing where the icon is transparent.
const Rgb* paint_at(double x, double y) {
    // Shapes are tested front to back and the first hit wins: the dot lies within the ring's disc,
    // and both lie over the tile.
    if (in_circle(x, y, dot_radius)) return &orange;
    if (in_circle(x, y, dot_ring)) return &white;
    if (in_rounded_box(x, y, t_bar, stroke_radius) || in_rounded_box(x, y, t_stem, stroke_radius)) return &white;
    if (in_rounded_box(x, y, Box{tile_margin, tile_margin, 1 - tile_margin, 1 - tile_margin}, tile_radius)) {
        return &teal;
    }
    return nullptr;
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void put_u16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, v & 0xffff);
    put_u16(out, v >> 16);
}
void put_u32_be(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, while the checksum covers type and data. That is why start is
// taken after the length has been appended.
void put_png_chunk(std::string& out, const char (&type)[5], std::string_view data) {
    put_u32_be(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type, 4);
    out += data;
    const auto* crc_bytes = reinterpret_cast<const Bytef*>(out.data() + start);
    put_u32_be(out, static_cast<std::uint32_t>(crc32(0, crc_bytes, static_cast<uInt>(out.size() - start))));
}

// Bottom-up BGRA with the 1-bit transparency mask that older readers use.
std::string encode_ico_bitmap(std::span<const std::uint8_t> rgba, std::uint32_t size) {
    std::string out;
    // Mask rows hold one bit per pixel, padded to a multiple of four bytes: size 48 gives (79 /
    // 32) * 4 = 8 bytes.
    const std::uint32_t mask_stride = ((size + 31) / 32) * 4;
    put_u32(out, 40);
    put_u32(out, size);
    put_u32(out, size * 2);  // colour rows and mask rows
    put_u16(out, 1);
    put_u16(out, 32);
    put_u32(out, 0);
    put_u32(out, size * size * 4 + mask_stride * size);
    for (int i = 0; i < 4; ++i) put_u32(out, 0);
    // The test comes before the decrement, so the body sees size - 1 down to 0 and the unsigned
    // counter is never used after wrapping.
    for (std::uint32_t row = size; row-- > 0;) {
        for (std::uint32_t x = 0; x < size; ++x) {
            const std::uint8_t* p = &rgba[(row * size + x) * 4];
            out += static_cast<char>(p[2]);
            out += static_cast<char>(p[1]);
            out += static_cast<char>(p[0]);
            out += static_cast<char>(p[3]);
        }
    }
    for (std::uint32_t row = size; row-- > 0;) {
        std::string mask(mask_stride, '\0');
        for (std::uint32_t x = 0; x < size; ++x) {
            // The leftmost pixel takes the highest bit: x = 10 sets 0x20 in byte 1. Pixels with
            // partial alpha stay unmasked, which keeps the soft edges visible.
            if (rgba[(row * size + x) * 4 + 3] == 0) mask[x / 8] = static_cast<char>(mask[x / 8] | (0x80 >> (x % 8)));
        }
        out += mask;
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> render_icon(std::uint32_t size) {
    constexpr int samples = 8;  // per axis and pixel
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    for (std::uint32_t py = 0; py < size; ++py) {
        for (std::uint32_t px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0;
            int covered = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    // Samples sit at the centres of an 8 by 8 grid within the pixel. At size 16
                    // the first one is at 0.5 / 8 / 16 = 0.0039.
                    const double x = (px + (sx + 0.5) / samples) / size;
                    const double y = (py + (sy + 0.5) / samples) / size;
                    if (const Rgb* c = paint_at(x, y)) {
                        r += c->r;
                        g += c->g;
                        b += c->b;
                        ++covered;
                    }
                }
            }
            std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            if (covered == 0) continue;  // stays transparent black
            // Averaging covered samples only keeps edge colours straight, not darkened.
            out[0] = to_byte(r / covered);
            out[1] = to_byte(g / covered);
            out[2] = to_byte(b / covered);
            // Alpha is the covered share of the 64 samples: 16 covered give 63.75, stored as 64.
            out[3] = to_byte(255.0 * covered / (samples * samples));
        }
    }
    return rgba;
}

Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    // The row copies below index by width and height, so the buffer has to match them exactly.
    if (rgba.size() != static_cast<std::size_t>(width) * height * 4) return make_error("image size mismatch");
    std::string raw;
    raw.reserve(rgba.size() + height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw += '\0';  // no filter
        raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * width * 4]), width * 4);
    }
    // packed_size goes into compress2 as the buffer's capacity and comes back as the length used,
    // hence the resize afterwards.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
        return make_error("zlib compression failed");
    }
    packed.resize(packed_size);

    std::string header;
    put_u32_be(header, width);
    put_u32_be(header, height);
    header += '\x08';  // bits per channel
    header += '\x06';  // RGBA
    // Compression method, filter method and interlacing, all zero.
    header.append(3, '\0');

    std::string out = "\x89PNG\r\n\x1a\n";
    put_png_chunk(out, "IHDR", header);
    put_png_chunk(out, "IDAT", packed);
    put_png_chunk(out, "IEND", {});
    return out;
}

Result<std::string> encode_ico(std::span<const std::uint32_t> sizes) {
    std::vector<std::string> images;
    for (std::uint32_t size : sizes) {
        // The directory keeps each dimension in one byte, where 0 stands for 256, so larger sizes
        // cannot be expressed.
        if (size == 0 || size > 256) return make_error("icon sizes run from 1 to 256");
        const auto rgba = render_icon(size);
        if (size >= 128) {
            auto png = encode_png(rgba, size, size);
            if (!png) return std::move(png).take_error();
            images.push_back(std::move(*png));
        } else {
            images.push_back(encode_ico_bitmap(rgba, size));
        }
    }
    std::string out;
    put_u16(out, 0);
    put_u16(out, 1);  // icon, not cursor
    put_u16(out, static_cast<std::uint32_t>(sizes.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per image: seven sizes put
    // the first image at 118. Each offset then grows by the lengths before it, so the images must
    // be appended in the same order as their entries.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto dimension = static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);
        out += dimension;
        out += dimension;
        out += '\0';  // no palette
        out += '\0';
        put_u16(out, 1);   // planes
        put_u16(out, 32);  // bits per pixel
        put_u32(out, static_cast<std::uint32_t>(images[i].size()));
        put_u32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) out += image;
    return out;
}

std::string window_icon_source() {
    constexpr std::uint32_t size = 48;
    const auto rgba = render_icon(size);
    std::string out =
        "// Generated at build time by asset_gen from the icon artwork; edits here are overwritten.\n\n"
        "#include \"assets.hpp\"\n\n#include <cstdint>\n\nnamespace tessaline {\nnamespace {\n\n"
        "constexpr std::uint8_t default_window_icon_rgba[" +
        std::to_string(rgba.size()) + "] = {";
    // The array length written above comes from the same buffer, 48 * 48 * 4 = 9216, so it matches
    // the bytes listed here.
    append_byte_list(out, rgba);
    out += "};\n\n}  // namespace\n\nIconImage default_window_icon() {\n    return IconImage{" + std::to_string(size) +
           ", " + std::to_string(size) + ", default_window_icon_rgba};\n}\n\n}  // namespace tessaline\n";
    return out;
}

}  // namespace tessaline::asset_build
