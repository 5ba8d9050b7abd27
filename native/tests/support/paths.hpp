#pragma once

// Paths and file-system texts that differ between Linux and Windows.

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <stdio.h>
#endif
#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "base/win32_text.hpp"
#endif

namespace tessaline::test {

// A path that is not Unicode, ending in `tail`: bytes that are not UTF-8 on Linux (the UTF-8
// form of the surrogate U+D800), an unpaired surrogate on Windows.
inline std::filesystem::path not_unicode_path(const std::string& tail) {
#ifdef _WIN32
    return std::wstring(L"C:\\x\\") + wchar_t(0xD800) + std::wstring(tail.begin(), tail.end());
#else
    return "/x/\xED\xA0\x80" + tail;
#endif
}

// The file system's text for writing a file where a folder is.
inline std::string folder_in_the_way_text() {
#ifdef _WIN32
    return win32::error_text(5);  // ERROR_ACCESS_DENIED
#else
    return std::make_error_code(std::errc::is_a_directory).message();
#endif
}

// The canonical path in the form the system gives for an opened file: on Windows its final
// path, which carries the extended-length prefix.
inline std::filesystem::path final_path_form(const std::filesystem::path& path) {
    const auto canonical = std::filesystem::canonical(path);
#ifdef _WIN32
    if (canonical.native().rfind(L"\\\\?\\", 0) == 0) return canonical;
    return std::filesystem::path(L"\\\\?\\" + canonical.native());
#else
    return canonical;
#endif
}

// False where the system makes no symbolic links (Wine; Windows without the privilege).
inline bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

// Swaps what two names hold, in one step; false where the system cannot (only Linux here).
inline bool exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef __linux__
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

// Swaps two names over and over on a thread of its own, from its making (once it has begun)
// until its end.
class SwapLoop {
public:
    SwapLoop(std::filesystem::path a, std::filesystem::path b)
        : thread_([this, a = std::move(a), b = std::move(b)] {
              while (!stop_) {
                  if (exchange_names(a, b)) ++swaps_;
              }
          }) {
        while (swaps_ < 100) std::this_thread::yield();
    }
    ~SwapLoop() {
        stop_ = true;
        thread_.join();
    }
    SwapLoop(const SwapLoop&) = delete;
    SwapLoop& operator=(const SwapLoop&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

// A link from the folder `link` (made here) to the folder `target`, the kind a user without
// privileges can make: a junction on Windows, a symbolic link elsewhere. False where the system
// makes none.
inline bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(target, ec);
    if (ec || !std::filesystem::create_directory(link, ec) || ec) return false;
    // A mount-point reparse buffer: the NT name ("\??\C:\…") and the name shown, each ending in NUL.
    const std::wstring nt = L"\\??\\" + absolute.native();
    const std::wstring shown = absolute.native();
    const std::size_t names = (nt.size() + 1 + shown.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> buffer(8 + 8 + names);
    auto put16 = [&buffer](std::size_t at, std::size_t value) {
        buffer[at] = static_cast<unsigned char>(value & 0xFF);
        buffer[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    const std::size_t reparse_tag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<unsigned char>((reparse_tag >> (8 * i)) & 0xFF);
    put16(4, 8 + names);                                     // ReparseDataLength
    put16(8, 0);                                             // SubstituteNameOffset
    put16(10, nt.size() * sizeof(wchar_t));                  // SubstituteNameLength
    put16(12, (nt.size() + 1) * sizeof(wchar_t));            // PrintNameOffset
    put16(14, shown.size() * sizeof(wchar_t));               // PrintNameLength
    std::memcpy(buffer.data() + 16, nt.c_str(), (nt.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (nt.size() + 1) * sizeof(wchar_t), shown.c_str(), (shown.size() + 1) * sizeof(wchar_t));
    const HANDLE folder = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &returned, nullptr);
    CloseHandle(folder);
    if (!made) std::filesystem::remove(link, ec);
    return made != FALSE;
#else
    std::error_code ec;
    std::filesystem::create_directory_symlink(target, link, ec);
    return !ec;
#endif
}

}  // namespace tessaline::test
