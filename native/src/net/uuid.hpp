#pragma once

// UUIDs: the textual forms we accept from the service and pages, and random version 4 ids.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaline::net {

using Uuid = std::array<std::uint8_t, 16>;

// Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, and that form
// after "urn:uuid:" (lower case). Hex digits in either case.
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text);

// Lower-case hyphenated, 36 characters.
[[nodiscard]] std::string format_uuid(const Uuid& id);

// Random version 4 (RFC 4122 variant) from OpenSSL's generator.
[[nodiscard]] Result<Uuid> new_uuid_v4();
[[nodiscard]] Result<std::string> new_uuid_v4_text();

}  // namespace tessaline::net
