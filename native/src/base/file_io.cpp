/*
 * Reads and writes files through POSIX calls and returns failures as the system's text for the
 * errno; sync_folder alone reports none. The public functions hold their descriptor in a UniqueFd
 * and hand it to the shared loops read_all and write_all. A durable replacement needs its steps in
 * order: write_private_file_synced under a new name, replace_file over the old one, then
 * sync_folder.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/unique_fd.hpp"

namespace tessaline {
namespace {

Result<std::string> read_all(int fd, std::size_t limit) {
    std::string bytes;
    char buf[65536];
    while (true) {
        // The buffer never holds more than `limit` here, so the subtraction cannot wrap. With a
        // limit of 10 and 10 bytes held, room is 1: a read of 0 means an exact fit, a read of 1
        // makes 11 and fails with EFBIG.
        const std::size_t room = limit - bytes.size() + 1;  // one more byte tells a larger file
        const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > limit) return make_error(errno_text(EFBIG));
    }
    return bytes;
}

// write() may take only part of the data: if 60 of 100 bytes go out, the next call starts at
// offset 60 with 40 left. Empty input succeeds without a call.
Result<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return success();
}

}  // namespace

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return make_error(errno_text(errno));
    // One below the maximum, so that the extra byte read_all asks for cannot overflow.
    return read_all(fd.get(), std::string().max_size() - 1);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return make_error(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return make_error(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return make_error(errno_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    // Refuses a large file before reading it; read_all checks again because the file may grow
    // after fstat.
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) return make_error(errno_text(EFBIG));
    return read_all(fd.get(), limit);
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return make_error(errno_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    // Closed by hand because some file systems report a failed write only at close.
    if (fd.close() != 0) return make_error(errno_text(errno));
    return success();
}

Result<void> write_private_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return make_error(errno_text(errno));
    // A file left by an earlier save keeps its mode through O_CREAT.
    if (::fchmod(fd.get(), 0600) != 0) return make_error(errno_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    // Data and size on the disk before anyone renames the file over an older one.
    if (::fdatasync(fd.get()) != 0) return make_error(errno_text(errno));
    if (fd.close() != 0) return make_error(errno_text(errno));
    return success();
}

void sync_folder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

// rename() swaps the name in one step, but only within one file system.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return make_error(errno_text(errno));
    return success();
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace tessaline
