#pragma once

// Compact JSON output in the program's one form: no white space, members in the order given.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaline::json {

// The writer's text for NaN and the infinities, which JSON cannot hold.
inline constexpr const char* non_finite_text = "number is not finite";

void write_string(std::string& out, std::string_view text);
void write_int(std::string& out, std::int64_t value);
void write_uint(std::string& out, std::uint64_t value);
// Shortest text that reads back to the same value; whole numbers keep ".0". NaN and the
// infinities have no JSON form: they fail with non_finite_text and write nothing.
[[nodiscard]] Result<void> write_float(std::string& out, double value);
void write_bool(std::string& out, bool value);

// `"name":`
void write_key(std::string& out, std::string_view name);

}  // namespace tessaline::json
