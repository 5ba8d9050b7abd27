// Files judged by their descriptors (Linux): openat2 keeps a name beneath its folder while the
// kernel resolves it; /proc/self/fd tells where a descriptor really is and reopens it for reading.

#include "base/contained_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ios>
#include <optional>
#include <string>
#include <utility>

#include "base/file_io.hpp"
#include "base/unique_fd.hpp"

namespace tessaline {
namespace {

std::string magic_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the descriptor's file really is now, as the kernel names it.
Result<std::filesystem::path> path_of(int fd) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(magic_link(fd).c_str(), target.data(), target.size());
        if (n < 0) return make_error(errno_text(errno));
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    // A file removed since it was opened, or one of another mount namespace, has no path here.
    if (target.empty() || target.front() != '/' || target.ends_with(" (deleted)")) return make_error(errno_text(ENOENT));
    return std::filesystem::path(target);
}

Result<void> must_be_regular(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_error(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return make_error(not_a_regular_file_text);
    return success();
}

// The root is a leading run of the path's components; what follows it.
std::optional<std::filesystem::path> below(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return std::nullopt;
    }
    std::filesystem::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    if (rest.empty()) return std::nullopt;
    return rest;
}

// A name of plain steps down: no root, no "." or "..".
bool plain_relative(const std::filesystem::path& relative) {
    if (relative.empty() || relative.has_root_path()) return false;
    for (const auto& part : relative) {
        if (part == "." || part == "..") return false;
    }
    return true;
}

// openat2 with its resolution flags; ENOSYS where the kernel (or a sandbox) has none.
int open_beneath(int root, const std::filesystem::path& relative) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
#else
    (void)root;
    (void)relative;
    errno = ENOSYS;
    return -1;
#endif
}

// Reads a descriptor of its own; a read error marks the stream bad rather than ending it early.
class DescriptorBuffer final : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd) {}
    ~DescriptorBuffer() override { ::close(fd_); }
    DescriptorBuffer(const DescriptorBuffer&) = delete;
    DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

private:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (dir == std::ios_base::cur) off -= static_cast<off_type>(egptr() - gptr());
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        const off_t at = ::lseek(fd_, static_cast<off_t>(off), whence);
        if (at < 0) return pos_type(off_type(-1));
        setg(chunk_.data(), chunk_.data(), chunk_.data());
        return pos_type(static_cast<off_type>(at));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
    int_type underflow() override {
        ssize_t n = 0;
        do {
            n = ::read(fd_, chunk_.data(), chunk_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw std::ios_base::failure(errno_text(errno));
        if (n == 0) return traits_type::eof();
        setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
        return traits_type::to_int_type(chunk_[0]);
    }
    int fd_;
    std::array<char, 65536> chunk_{};
};

struct DescriptorStream : std::istream {
    explicit DescriptorStream(int fd) : std::istream(nullptr), buffer(fd) { rdbuf(&buffer); }
    DescriptorBuffer buffer;
};

}  // namespace

OpenedFile::OpenedFile(std::intptr_t handle, std::filesystem::path final_path, std::filesystem::path below_root)
    : handle_(handle), final_path_(std::move(final_path)), below_root_(std::move(below_root)) {}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      final_path_(std::move(other.final_path_)),
      below_root_(std::move(other.below_root_)) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
        final_path_ = std::move(other.final_path_);
        below_root_ = std::move(other.below_root_);
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<OpenedFile::Content> OpenedFile::read() const {
    // The descriptor's own file, opened again for reading: no path is looked up anew.
    UniqueFd reader(::open(magic_link(static_cast<int>(handle_)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (reader.get() < 0) return make_error(errno_text(errno));
    struct stat st {};
    if (::fstat(reader.get(), &st) != 0) return make_error(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return make_error(not_a_regular_file_text);
    return Content{std::make_shared<DescriptorStream>(reader.release()), static_cast<std::uint64_t>(st.st_size)};
}

Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
    // O_PATH: located, not opened for reading, so a device's open has no effect and a FIFO no wait.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) return make_error(errno_text(errno));
    if (auto regular = must_be_regular(fd.get()); !regular) return std::move(regular).take_error();
    auto final = path_of(fd.get());
    if (!final) return std::move(final).take_error();
    return OpenedFile(fd.release(), std::move(final).value());
}

Result<OpenedFile> open_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                     BeneathCheck check) {
    if (!plain_relative(relative)) return make_error(errno_text(EXDEV));
    UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return make_error(errno_text(errno));
    auto root_final = path_of(folder.get());
    if (!root_final) return std::move(root_final).take_error();

    int opened = -1;
    if (check == BeneathCheck::resolve_beneath) {
        opened = open_beneath(folder.get(), relative);
        if (opened < 0 && errno != ENOSYS && errno != EPERM) return make_error(errno_text(errno));
    }
    // No openat2 here (or a sandbox refuses it): the name is followed wherever it leads, and the
    // descriptor is judged by where it really is.
    if (opened < 0) opened = ::openat(folder.get(), relative.c_str(), O_PATH | O_CLOEXEC);
    UniqueFd fd(opened);
    if (fd.get() < 0) return make_error(errno_text(errno));
    auto final = path_of(fd.get());
    if (!final) return std::move(final).take_error();
    auto rest = below(*root_final, *final);
    if (!rest) return make_error(errno_text(EXDEV));
    if (auto regular = must_be_regular(fd.get()); !regular) return std::move(regular).take_error();
    return OpenedFile(fd.release(), std::move(final).value(), std::move(*rest));
}

}  // namespace tessaline
