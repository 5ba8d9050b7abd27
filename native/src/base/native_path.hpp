#pragma once

// File-system paths and UTF-8 text. A Windows path is UTF-16, and std::filesystem would read
// a narrow string in the ANSI code page ("中" would become "ä¸­"); so every path made from
// text, or written as text, goes through UTF-8 here. On Linux a path is its bytes, unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

// The path the UTF-8 text names; ill-formed UTF-8 becomes U+FFFD on Windows.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// Nothing when the path is not valid Unicode (bytes that are not UTF-8 on Linux, an unpaired
// surrogate on Windows).
[[nodiscard]] std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// Every invalid part replaced by U+FFFD.
[[nodiscard]] std::string path_to_utf8_lossy(const std::filesystem::path& path);

}  // namespace tessaline
