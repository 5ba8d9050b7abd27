#pragma once

// A JSON tree that keeps what the strict record readers must see and general-purpose
// parsers throw away: repeated member names, and whether a number was written as an integer.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessaline::json {

struct Member;

struct Value {
    enum class Kind { null, boolean, integer, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    // String contents (decoded), or the lexeme of an integer / number.
    std::string text;
    double number = 0.0;
    std::vector<Value> items;
    // A vector may name an incomplete element type; a pair may not.
    std::vector<Member> members;
};

struct Member {
    std::string name;
    Value value;
};

// Exactly one JSON value, then only space, tab, line feed or carriage return.
// Strings must be valid UTF-8 and escapes must not leave a lone surrogate.
[[nodiscard]] Result<Value> parse(std::string_view bytes);

[[nodiscard]] const char* kind_name(Value::Kind kind);
// The kind another parser's value reads as here.
[[nodiscard]] Value::Kind kind_of(const nlohmann::json& value);

}  // namespace tessaline::json
