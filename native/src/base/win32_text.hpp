#pragma once

// Text at the Win32 boundary (Windows builds only): the wide strings of the W functions and the
// system's error texts, both as UTF-8 on our side.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaline::win32 {

[[nodiscard]] std::wstring wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
[[nodiscard]] std::string narrow(std::wstring_view text);

// The system's message for a Win32 error code (GetLastError), without its line break.
[[nodiscard]] std::string error_text(std::uint32_t code);
// The same for GetLastError() now.
[[nodiscard]] std::string last_error_text();

}  // namespace tessaline::win32
