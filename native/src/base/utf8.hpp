#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::utf8 {

// Decodes one scalar value at text[pos]; advances pos. Nothing for an ill-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included).
[[nodiscard]] std::optional<char32_t> decode(std::string_view text, std::size_t& pos);

[[nodiscard]] bool valid(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t cp);

// Number of scalar values; ill-formed bytes count one each.
[[nodiscard]] std::size_t count(std::string_view text);

// Ill-formed sequences become U+FFFD, one per maximal invalid subpart.
[[nodiscard]] std::string lossy(std::string_view bytes);

[[nodiscard]] bool is_white_space(char32_t cp);

// Trims Unicode white space at both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// First n scalar values (all of the text when shorter).
[[nodiscard]] std::string_view prefix(std::string_view text, std::size_t n);

// UTF-16 for the system calls of Windows; ill-formed UTF-8 becomes U+FFFD as in lossy().
[[nodiscard]] std::u16string to_utf16(std::string_view text);
// Nothing when the text holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> from_utf16(std::u16string_view text);
// Every unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string from_utf16_lossy(std::u16string_view text);

}  // namespace tessaline::utf8
