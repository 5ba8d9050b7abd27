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

#include <cstdint>
#include <cstring>
#include <optional>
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

#ifdef _WIN32
namespace detail {

// Wine's own name of a Windows path (its Unix path), or nothing outside Wine.
inline std::optional<std::string> unix_name(const std::filesystem::path& path) {
    using UnixName = char*(__cdecl*)(const wchar_t*);
    const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (found == nullptr) return std::nullopt;
    char* name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(found))(path.c_str());
    if (name == nullptr) return std::nullopt;
    std::string text(name);
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

// A junction: a mount-point reparse point, the NT name ("\??\C:\…") and the name shown, each
// ending in NUL.
inline bool make_junction(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    if (!std::filesystem::create_directory(link, ec) || ec) return false;
    const std::wstring nt = L"\\??\\" + target.native();
    const std::wstring& shown = target.native();
    const std::size_t names = (nt.size() + 1 + shown.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> buffer(16 + names);
    auto put = [&buffer](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) buffer[at + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    };
    put(0, 0xA0000003u, 4);  // IO_REPARSE_TAG_MOUNT_POINT
    put(4, static_cast<std::uint32_t>(8 + names), 2);
    put(8, 0, 2);
    put(10, static_cast<std::uint32_t>(nt.size() * sizeof(wchar_t)), 2);
    put(12, static_cast<std::uint32_t>((nt.size() + 1) * sizeof(wchar_t)), 2);
    put(14, static_cast<std::uint32_t>(shown.size() * sizeof(wchar_t)), 2);
    std::memcpy(buffer.data() + 16, nt.c_str(), (nt.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (nt.size() + 1) * sizeof(wchar_t), shown.c_str(), (shown.size() + 1) * sizeof(wchar_t));
    const HANDLE folder = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD returned = 0;
    const bool made = folder != INVALID_HANDLE_VALUE &&
                      DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &returned, nullptr) != FALSE;
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
    if (!made) std::filesystem::remove(link, ec);
    return made;
}

// Wine makes no junctions (8.0 refuses the reparse point); the closest it has is a symbolic
// link of its Unix side, which it follows as Windows follows a junction and whose end it gives
// as the final path. Made by the system's own ln, which Wine runs for a Windows program.
inline bool make_wine_unix_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    const auto from = unix_name(link);
    const auto to = unix_name(target);
    if (!from || !to) return false;
    std::wstring command = L"ln -s \"" + std::wstring(to->begin(), to->end()) + L"\" \"" +
                           std::wstring(from->begin(), from->end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Judged by the link itself, once it is there: Wine's handle of a Unix program neither waits
    // for its end nor gives its exit code.
    for (int tries = 0; tries < 1000; ++tries) {
        const HANDLE made = CreateFileW(link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (made != INVALID_HANDLE_VALUE) {
            CloseHandle(made);
            return true;
        }
        Sleep(20);
    }
    return false;
}

}  // namespace detail
#endif

// A link from the folder `link` (made here) to the folder `target`, the kind a user without
// privileges can make: a junction on Windows (under Wine, which makes none, a link of its Unix
// side, followed the same way), a symbolic link elsewhere. False where the system makes none.
inline bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(target, ec);
    if (ec) return false;
#ifdef _WIN32
    return detail::make_junction(absolute, link) || detail::make_wine_unix_link(absolute, link);
#else
    std::filesystem::create_directory_symlink(absolute, link, ec);
    return !ec;
#endif
}

}  // namespace tessaline::test
