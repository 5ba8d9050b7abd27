#pragma once

// Compact JSON output in the program's one form: no white space, members in the order given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessaline::json {

// The writer's text for NaN and the infinities, which JSON cannot hold.
inline constexpr const char* non_finite_text = "number is not finite";

// Appends values one after another; the commas and colons come by themselves. The caller opens
// and closes containers in pairs and gives a key before each member's value.
class Writer {
public:
    Writer() = default;
    explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& string(std::string_view text);
    // A string, or null.
    Writer& string_or_null(const std::optional<std::string>& text);
    Writer& integer(std::int64_t value);
    Writer& unsigned_integer(std::uint64_t value);
    Writer& boolean(bool value);
    Writer& null();
    // Shortest text that reads back to the same value; whole numbers keep ".0". NaN and the
    // infinities have no JSON form: they fail with non_finite_text and write nothing.
    [[nodiscard]] Result<void> number(double value);
    // A value already written as JSON text.
    Writer& raw(std::string_view text);

    [[nodiscard]] const std::string& text() const { return out_; }
    [[nodiscard]] std::string take() { return std::move(out_); }

private:
    void separate();

    std::string out_;
    // A value or a closed container was the last thing written, so a comma goes before the next.
    bool after_value_ = false;
};

// A JSON string literal of the text, escaped as nlohmann's dump escapes valid UTF-8.
void write_string(std::string& out, std::string_view text);

// Compact, object members in key order: what nlohmann's dump writes, never deeper on the call
// stack however deep the value. The drain writes queued messages with it, and the channel's
// acknowledgements go out in it.
[[nodiscard]] std::string write_tree(const nlohmann::json& value);

// One member of an object: its name, and its value as JSON text.
struct MemberText {
    std::string name;
    std::string value;
    bool operator==(const MemberText&) const = default;
};

// The object's compact text from its members in the order given: what nlohmann's dump writes for
// it when they are in key order and their values are its dump.
[[nodiscard]] std::string write_object(const std::vector<MemberText>& members);

}  // namespace tessaline::json
