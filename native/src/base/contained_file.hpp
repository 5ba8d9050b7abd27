#pragma once

// Files opened first and judged after: what is served or recorded is the file a descriptor (a
// handle on Windows) really holds, never a path looked at once and opened again later, which
// anyone who can write to the folder could swap for a link in between.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>

#include "base/result.hpp"

namespace tessaline {

// A regular file, located and held open without being read; reading opens the very same file
// again, whatever its path names by then.
class OpenedFile {
public:
    // Takes over `handle` (a descriptor, or a HANDLE on Windows); made by the functions below.
    OpenedFile(std::intptr_t handle, std::filesystem::path final_path, std::filesystem::path below_root = {});
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    ~OpenedFile();

    // Where the file really is: its final path, links resolved (the canonical path).
    [[nodiscard]] const std::filesystem::path& final_path() const { return final_path_; }
    // Opened beneath a folder: the final path below that folder's own final path.
    [[nodiscard]] const std::filesystem::path& below_root() const { return below_root_; }

    // Its bytes exactly as stored (a stream that can seek), and how many there are.
    struct Content {
        std::shared_ptr<std::istream> stream;
        std::uint64_t size = 0;
    };
    [[nodiscard]] Result<Content> read() const;

private:
    std::intptr_t handle_;
    std::filesystem::path final_path_;
    std::filesystem::path below_root_;
};

// The error of the two functions below for what exists but is not a regular file.
inline constexpr const char* not_a_regular_file_text = "not a regular file";

// Opens `path` (links followed) when it is a regular file; otherwise the file system's error
// text, or not_a_regular_file_text for a folder, a FIFO or a device, which is never waited on.
[[nodiscard]] Result<OpenedFile> open_regular_file(const std::filesystem::path& path);

// How a name is kept beneath its folder where the system offers a choice (Linux): the kernel
// refuses every step out while it resolves (openat2), or the file is opened without being read
// and then judged by where its descriptor really is (/proc/self/fd), for kernels without
// openat2. Windows always judges the opened handle's final path.
enum class BeneathCheck { resolve_beneath, descriptor_path };

// Opens `relative` beneath the folder `root` when it is a regular file inside that folder: an
// absolute name, a "." or ".." step or a link that leads out of the folder is refused, as is
// anything that is not a regular file.
[[nodiscard]] Result<OpenedFile> open_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                                   BeneathCheck check = BeneathCheck::resolve_beneath);

}  // namespace tessaline
