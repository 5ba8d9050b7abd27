/*
 * Finds a content type by taking the extension from a path's last segment and searching a fixed
 * table for it, ignoring ASCII letter case. The search is linear and reports an unknown extension
 * as nullopt, which the path function turns into a general binary type. The views returned point
 * at string literals, so they stay good for the whole run.
 */
#include "base/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tessaline {

namespace {

struct MimeEntry {
    std::string_view ext;  // lower case
    std::string_view type;
};

// The size must match the number of rows. A larger one would add rows with an empty extension, and
// a path ending in a dot would then match one and get an empty type.
constexpr std::array<MimeEntry, 45> mime_table{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"xhtml", "application/xhtml+xml"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},
    {"xml", "application/xml"},
    {"vtt", "text/vtt"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"png", "image/png"},
    {"apng", "image/apng"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"weba", "audio/webm"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"zip", "application/zip"},
}};

// Only `text` is lowered, so the key must be lower case already. Sizes are compared first because
// std::equal takes its length from the key alone.
bool equal_nocase(std::string_view lower_key, std::string_view text) {
    return lower_key.size() == text.size() &&
           std::equal(lower_key.begin(), lower_key.end(), text.begin(), [](char k, char c) {
               return k == static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
           });
}

}  // namespace

std::optional<std::string_view> mime_type_for_extension(std::string_view ext) {
    for (const auto& entry : mime_table) {
        if (equal_nocase(entry.ext, ext)) return entry.type;
    }
    return std::nullopt;
}

std::string_view content_type_for_path(std::string_view path) {
    constexpr std::string_view fallback = "application/octet-stream";
    // Both separators count on every platform, so a dot in a folder name is not taken for an
    // extension: "v1.2/readme" leaves "readme".
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fallback;
    // Only the part after the last dot counts: "page.min.JS" looks up "JS". A name that ends in a
    // dot looks up an empty text, which no row matches.
    return mime_type_for_extension(name.substr(dot + 1)).value_or(fallback);
}

}  // namespace tessaline
