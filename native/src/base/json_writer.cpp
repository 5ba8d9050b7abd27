/*
 * Builds compact JSON by appending to one string. In Writer, openers, keys and values first call
 * separate(), which adds a comma when after_value_ is set; openers and keys then clear that flag,
 * while values and closers set it. Nesting is not checked, so a wrong order of calls gives wrong
 * text. write_object runs a Writer over members whose values are already JSON, while write_tree
 * walks an nlohmann value by itself and leaves only scalars and names to nlohmann's dump.
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaline::json {
namespace {

void append_int(std::string& out, std::int64_t value) {
    // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run
    // out of room and its error code is not looked at.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// The value must be finite, which Writer::number checks first. The scientific text is split into
// its digits and the place of the decimal point, then laid out anew: 1234.5 arrives as
// "1.2345e+03", giving digits "12345" and point 4.
void append_float(std::string& out, double value) {
    // The shortest digits come from to_chars; the layout keeps plain notation for
    // decimal exponents from -5 to 16 and an exponent beyond, like common JSON writers.
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    // The exponent comes with its sign and padding, such as "+03" or "-07", which atoi reads as 3
    // and -7.
    const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point

    // Zero has no leading digit to place, so it is taken first; the sign is already out, so
    // negative zero becomes "-0.0".
    if (digits == "0") {
        out += "0.0";
    } else if (length <= point && point <= 16) {
        // A whole number: 1500 has digits "15" and point 4, so two zeros are added and the result
        // is "1500.0".
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (0 < point && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (-5 < point && point <= 0) {
        // 0.00012 is 1.2e-04, so point is -3 and three zeros go between "0." and "12".
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // This is exp10 again, now without plus sign or padding: 2.5e+20 is written as "2.5e20"
        // and 1e-07 as "1e-7".
        append_int(out, point - 1);
    }
}

// nlohmann's compact text of a value that holds no container; a string that is not UTF-8 is
// written with replacement characters, as nlohmann's dump writes it.
void append_leaf(std::string& out, const nlohmann::json& value) {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        // With a signed char, the bytes of a multi-byte UTF-8 character would be negative and fall
        // under the 0x20 test below; as unsigned they pass through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// One flag serves every depth: an opener clears it for the first child, and a closer sets it
// because the closed container is itself a value in its parent.
void Writer::separate() {
    if (after_value_) out_ += ',';
}

Writer& Writer::begin_object() {
    separate();
    out_ += '{';
    after_value_ = false;
    return *this;
}

// No separate() here, since a comma before the closing brace would not be JSON.
Writer& Writer::end_object() {
    out_ += '}';
    after_value_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    after_value_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    after_value_ = true;
    return *this;
}

// The comma belongs before the name. Clearing the flag afterwards keeps the value's own separate()
// from putting another one after the colon.
Writer& Writer::key(std::string_view name) {
    separate();
    write_string(out_, name);
    out_ += ':';
    after_value_ = false;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    separate();
    write_string(out_, text);
    after_value_ = true;
    return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

Writer& Writer::integer(std::int64_t value) {
    separate();
    append_int(out_, value);
    after_value_ = true;
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
    separate();
    append_uint(out_, value);
    after_value_ = true;
    return *this;
}

Writer& Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    after_value_ = true;
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    after_value_ = true;
    return *this;
}

Result<void> Writer::number(double value) {
    // Tested before separate(), so that a failure leaves no stray comma and the flag as it was.
    if (!std::isfinite(value)) return make_error(non_finite_text);
    separate();
    append_float(out_, value);
    after_value_ = true;
    return success();
}

// The text is taken as it is, so it must be one complete JSON value; an empty text after a key
// would leave that key without a value.
Writer& Writer::raw(std::string_view text) {
    separate();
    out_ += text;
    after_value_ = true;
    return *this;
}

std::string write_tree(const nlohmann::json& value) {
    // The containers are walked from a stack of our own.
    struct Open {
        const nlohmann::json* container;
        nlohmann::json::const_iterator next;
    };
    std::string out;
    std::vector<Open> open;
    const auto enter = [&](const nlohmann::json& v) {
        if (v.is_object() || v.is_array()) {
            out += v.is_object() ? '{' : '[';
            open.push_back({&v, v.cbegin()});
        } else {
            append_leaf(out, v);
        }
    };
    enter(value);
    while (!open.empty()) {
        Open& top = open.back();
        // Testing for the end first lets an empty container close at once, as "{}" or "[]".
        if (top.next == top.container->cend()) {
            out += top.container->is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (top.next != top.container->cbegin()) out += ',';
        if (top.container->is_object()) {
            // Wrapped as a JSON string so that a name gets the same escaping and replacement
            // characters as a string value.
            append_leaf(out, nlohmann::json(top.next.key()));
            out += ':';
        }
        const nlohmann::json& child = *top.next;
        // The iterator moves on before enter(), whose push_back may reallocate the stack and leave
        // `top` dangling. `child` refers into the tree, not the stack, so it stays good.
        ++top.next;
        enter(child);  // may move `top`
    }
    return out;
}

std::string write_object(const std::vector<MemberText>& members) {
    std::size_t size = 2;
    // Two braces, and for each member two quotes, a colon and a comma: {"a":1} reserves 8 for 7
    // characters. Escapes in a name may need more, and the string then grows.
    for (const auto& m : members) size += m.name.size() + m.value.size() + 4;
    Writer out(size);
    out.begin_object();
    for (const auto& m : members) out.key(m.name).raw(m.value);
    out.end_object();
    return out.take();
}

}  // namespace tessaline::json
