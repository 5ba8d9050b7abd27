#pragma once

// Whole-file reads and writes with the file system's own error texts.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaline {

[[nodiscard]] std::string errno_text(int err);

// The whole content of a file (a folder or a missing file fails).
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file and writes all of `bytes`.
[[nodiscard]] Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessaline
