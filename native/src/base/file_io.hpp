#pragma once

// Whole-file reads and writes with the file system's own error texts.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaline {

[[nodiscard]] std::string errno_text(int err);

// The whole content of a file (a folder or a missing file fails).
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// The whole content of a regular file of at most `limit` bytes. Anything else fails without
// waiting or reading on: a FIFO, a device, a folder, a larger file.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Creates or truncates the file and writes all of `bytes`.
[[nodiscard]] Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// As write_whole_file, for a file only its owner may read or write (0600, also when it existed),
// and flushed to the disk before it returns.
[[nodiscard]] Result<void> write_private_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder's entries (a rename just made in it) to the disk. Best effort: some file
// systems cannot, and the rename itself has been made either way.
void sync_folder(const std::filesystem::path& folder);

}  // namespace tessaline
