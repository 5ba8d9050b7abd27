// Files judged by their handles (Windows): a path is opened first (links and junctions
// followed) and the handle's final path says where it really is; reading goes through a
// duplicate of that very handle.

#include "base/contained_file.hpp"

#include <windows.h>

#include <array>
#include <cstdint>
#include <cerrno>
#include <ios>
#include <optional>
#include <string>
#include <utility>

#include "base/file_io.hpp"
#include "base/unique_handle.hpp"
#include "base/win32_text.hpp"

namespace tessaline {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Folders open too (backup semantics), to be told apart; links and junctions are followed.
HANDLE open_to_locate(const std::filesystem::path& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The handle's final path in the extended-length form ("\\?\C:\…"), as Windows names the file.
Result<std::filesystem::path> final_path_of(HANDLE h) {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return make_error(win32::last_error_text());
        if (n < path.size()) {
            path.resize(n);
            return std::filesystem::path(path);
        }
        path.resize(n);
    }
}

Result<void> must_be_regular(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return make_error(win32::last_error_text());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(h) != FILE_TYPE_DISK) {
        return make_error(not_a_regular_file_text);
    }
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

// A name of plain steps down: no drive, no root, no "." or "..", no stream name.
bool plain_relative(const std::filesystem::path& relative) {
    if (relative.empty() || relative.has_root_path()) return false;
    for (const auto& part : relative) {
        if (part == L"." || part == L".." || part.native().find(L':') != std::wstring::npos) return false;
    }
    return true;
}

// ReadFile on a handle of its own at offsets of its own (a duplicate shares the file pointer):
// bytes as stored, whatever a C runtime's text mode would do.
class HandleBuffer final : public std::streambuf {
public:
    explicit HandleBuffer(HANDLE h) : h_(h) {}
    ~HandleBuffer() override { CloseHandle(h_); }
    HandleBuffer(const HandleBuffer&) = delete;
    HandleBuffer& operator=(const HandleBuffer&) = delete;

private:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        std::int64_t base = 0;
        if (dir == std::ios_base::cur) {
            base = static_cast<std::int64_t>(next_) - (egptr() - gptr());
        } else if (dir == std::ios_base::end) {
            LARGE_INTEGER size{};
            if (!GetFileSizeEx(h_, &size)) return pos_type(off_type(-1));
            base = size.QuadPart;
        }
        const std::int64_t to = base + off;
        if (to < 0) return pos_type(off_type(-1));
        next_ = static_cast<std::uint64_t>(to);
        setg(chunk_.data(), chunk_.data(), chunk_.data());
        return pos_type(off_type(to));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
    int_type underflow() override {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(next_ & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(next_ >> 32);
        DWORD n = 0;
        if (!ReadFile(h_, chunk_.data(), static_cast<DWORD>(chunk_.size()), &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) return traits_type::eof();
            throw std::ios_base::failure(win32::last_error_text());
        }
        if (n == 0) return traits_type::eof();
        next_ += n;
        setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
        return traits_type::to_int_type(chunk_[0]);
    }
    HANDLE h_;
    std::uint64_t next_ = 0;
    std::array<char, 65536> chunk_{};
};

struct HandleStream : std::istream {
    explicit HandleStream(HANDLE h) : std::istream(nullptr), buffer(h) { rdbuf(&buffer); }
    HandleBuffer buffer;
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
        if (handle_ != -1) CloseHandle(as_handle(handle_));
        handle_ = std::exchange(other.handle_, -1);
        final_path_ = std::move(other.final_path_);
        below_root_ = std::move(other.below_root_);
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
}

Result<OpenedFile::Content> OpenedFile::read() const {
    // The very file the handle holds: no path is looked up anew.
    HANDLE duplicate = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), as_handle(handle_), GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return make_error(win32::last_error_text());
    }
    UniqueHandle reader(duplicate);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(reader.get(), &size)) return make_error(win32::last_error_text());
    return Content{std::make_shared<HandleStream>(reader.release()), static_cast<std::uint64_t>(size.QuadPart)};
}

Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
    UniqueHandle h(open_to_locate(path));
    if (h.get() == INVALID_HANDLE_VALUE) return make_error(win32::last_error_text());
    if (auto regular = must_be_regular(h.get()); !regular) return std::move(regular).take_error();
    auto final = final_path_of(h.get());
    if (!final) return std::move(final).take_error();
    return OpenedFile(reinterpret_cast<std::intptr_t>(h.release()), std::move(final).value());
}

Result<OpenedFile> open_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                     BeneathCheck) {
    if (!plain_relative(relative)) return make_error(win32::error_text(ERROR_ACCESS_DENIED));
    UniqueHandle folder(open_to_locate(root));
    if (folder.get() == INVALID_HANDLE_VALUE) return make_error(win32::last_error_text());
    auto root_final = final_path_of(folder.get());
    if (!root_final) return std::move(root_final).take_error();
    // Joined to the folder's final path: an extended-length path takes its separators literally.
    UniqueHandle h(open_to_locate(*root_final / std::filesystem::path(relative).make_preferred()));
    if (h.get() == INVALID_HANDLE_VALUE) return make_error(win32::last_error_text());
    auto final = final_path_of(h.get());
    if (!final) return std::move(final).take_error();
    // Judged on where the handle really is: a junction or a link out of the folder shows here.
    auto rest = below(*root_final, *final);
    if (!rest) return make_error(win32::error_text(ERROR_ACCESS_DENIED));
    if (auto regular = must_be_regular(h.get()); !regular) return std::move(regular).take_error();
    return OpenedFile(reinterpret_cast<std::intptr_t>(h.release()), std::move(final).value(), std::move(*rest));
}

}  // namespace tessaline
