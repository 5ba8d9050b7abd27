#pragma once

// Whole-file reads and writes with the file system's own error texts.

#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>

#include "base/result.hpp"

namespace tessaline {

[[nodiscard]] std::string errno_text(int err);

// The whole content of a file (a folder or a missing file fails).
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file and writes all of `bytes`.
[[nodiscard]] Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to` in one step, replacing a file already at `to`.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The text of an error of std::filesystem, in UTF-8 also where the system's own is not.
[[nodiscard]] std::string error_text(const std::error_code& ec);

}  // namespace tessaline
