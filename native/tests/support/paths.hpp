#pragma once

// Paths and file-system texts that differ between Linux and Windows.

#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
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

// False where the system makes no symbolic links (Wine; Windows without the privilege).
inline bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

}  // namespace tessaline::test
