// Whole-file reads and writes through the Win32 calls: binary always (the C runtime's files
// default to text mode), paths in UTF-16, and a replacing rename that waits out a reader.

#include "base/file_io.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <thread>
#include <vector>

#include "base/unique_handle.hpp"
#include "base/win32_text.hpp"

namespace tessaline {
namespace {

// Another program holding the file (an indexer, a virus scanner, an editor) refuses the
// replacement for as long as it keeps it open.
bool is_transient(DWORD err) {
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

// FileRenameInfoEx (Windows 10 1607); mingw-w64's header hides it behind a version test that
// no _WIN32_WINNT passes.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Windows 10 (1607 and later) renames with POSIX semantics where the volume can: the file
// replaced may then still be open in a reader that shares deletion, as indexers, virus scanners
// and our own reads do. Elsewhere the plain replacing rename.
DWORD rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    UniqueHandle file{CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.get() == INVALID_HANDLE_VALUE) return GetLastError();
    const std::wstring& target = to.native();
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    if (SetFileInformationByHandle(file.get(), file_rename_info_ex, info, static_cast<DWORD>(buffer.size()))) {
        return ERROR_SUCCESS;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION) return err;
    const HANDLE h = file.release();
    CloseHandle(h);
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS
                                                                                                  : GetLastError();
}

HANDLE open_for_reading(const std::filesystem::path& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Result<std::string> read_all(HANDLE file, std::size_t limit) {
    std::string bytes;
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) return make_error(win32::last_error_text());
        if (n == 0) break;
        if (n > limit - bytes.size()) return make_error(errno_text(EFBIG));
        bytes.append(buf, n);
    }
    return bytes;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, bool flush) {
    UniqueHandle file{CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr)};
    if (file.get() == INVALID_HANDLE_VALUE) return make_error(win32::last_error_text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        DWORD n = 0;
        if (!WriteFile(file.get(), bytes.data() + done, chunk, &n, nullptr)) return make_error(win32::last_error_text());
        done += n;
    }
    if (flush && !FlushFileBuffers(file.get())) return make_error(win32::last_error_text());
    const HANDLE h = file.release();
    if (!CloseHandle(h)) return make_error(win32::last_error_text());
    return success();
}

}  // namespace

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    UniqueHandle file{open_for_reading(path)};
    if (file.get() == INVALID_HANDLE_VALUE) return make_error(win32::last_error_text());
    return read_all(file.get(), std::string().max_size() - 1);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    UniqueHandle file{open_for_reading(path)};
    if (file.get() == INVALID_HANDLE_VALUE) return make_error(win32::last_error_text());
    // A pipe or a device would not answer as a file does.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return make_error(errno_text(EINVAL));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return make_error(win32::last_error_text());
    if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > limit) return make_error(errno_text(EFBIG));
    return read_all(file.get(), limit);
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    return write_file(path, bytes, false);
}

// The folders the program writes in (the user's roaming profile) admit their owner only, and
// a new file inherits that.
Result<void> write_private_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    return write_file(path, bytes, true);
}

// NTFS journals its folder entries; there is nothing to flush.
void sync_folder(const std::filesystem::path&) {}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // About half a second in all; the caller holds the state lock meanwhile.
    constexpr int attempts = 8;
    auto pause = std::chrono::milliseconds(10);
    for (int attempt = 1;; ++attempt) {
        const DWORD err = rename_over(from, to);
        if (err == ERROR_SUCCESS) return success();
        if (!is_transient(err) || attempt == attempts) return make_error(win32::error_text(err));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

std::string error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return win32::error_text(static_cast<std::uint32_t>(ec.value()));
    return ec.message();
}

}  // namespace tessaline
