/*
 * Carries text across the Win32 boundary through the UTF-16 conversions of utf8, and turns error
 * codes into readable messages.
 */
#include "base/win32_text.hpp"

#include <windows.h>

#include "base/utf8.hpp"

namespace tessaline::win32 {

std::wstring wide(std::string_view utf8) {
    const std::u16string units = utf8::to_utf16(utf8);
    // wchar_t is 16 bits wide on Windows, so the units carry over one to one.
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) {
    return utf8::from_utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string error_text(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence
    // the cast and the LocalFree below.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

// Call it right after the failure, before another system call replaces the code.
std::string last_error_text() { return error_text(GetLastError()); }

}  // namespace tessaline::win32
