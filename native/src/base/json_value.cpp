#include "base/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace tessaline::json {
namespace {

// Whether a JSON number's magnitude is below one: its first significant digit lies after the
// decimal point once the exponent is applied.
bool below_one(std::string_view number) {
    std::size_t i = number.starts_with('-') ? 1 : 0;
    const std::size_t whole = i;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
    long long lead = 0;  // decimal exponent of the first significant digit, before the exponent part
    if (i - whole > 1 || (i > whole && number[whole] != '0')) {
        lead = static_cast<long long>(i - whole) - 1;
    } else {
        if (i < number.size() && number[i] == '.') ++i;
        long long place = -1;
        while (i < number.size() && number[i] == '0') {
            ++i;
            --place;
        }
        if (i == number.size() || number[i] < '1' || number[i] > '9') return true;  // zero
        lead = place;
    }
    const auto e = number.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::size_t j = e + 1;
        const bool negative = j < number.size() && number[j] == '-';
        if (j < number.size() && (number[j] == '-' || number[j] == '+')) ++j;
        for (; j < number.size(); ++j) exponent = std::min(exponent * 10 + (number[j] - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
    }
    return lead + exponent < 0;
}

class Parser {
public:
    explicit Parser(std::string_view in) : in_(in) {}

    Result<Value> document() {
        skip_space();
        Value v;
        if (!value(v, 0)) return make_error(error_);
        skip_space();
        if (pos_ != in_.size()) return fail_text("trailing characters");
        return v;
    }

private:
    Error fail_text(const std::string& what) {
        return make_error(what + " at byte " + std::to_string(pos_));
    }
    bool fail(const std::string& what) {
        error_ = what + " at byte " + std::to_string(pos_);
        return false;
    }

    void skip_space() {
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) return fail("invalid literal");
        pos_ += word.size();
        return true;
    }

    bool value(Value& out, std::size_t depth) {
        if (pos_ >= in_.size()) return fail("EOF while parsing a value");
        switch (in_[pos_]) {
            case 'n':
                out.kind = Value::Kind::null;
                return literal("null");
            case 't':
                out.kind = Value::Kind::boolean;
                out.boolean = true;
                return literal("true");
            case 'f':
                out.kind = Value::Kind::boolean;
                out.boolean = false;
                return literal("false");
            case '"':
                out.kind = Value::Kind::string;
                return string(out.text);
            case '[':
                return array(out, depth + 1);
            case '{':
                return object(out, depth + 1);
            default:
                return number(out);
        }
    }

    bool array(Value& out, std::size_t depth) {
        if (depth > max_depth) return fail("recursion limit exceeded");
        out.kind = Value::Kind::array;
        ++pos_;
        skip_space();
        if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_space();
            out.items.emplace_back();
            if (!value(out.items.back(), depth)) return false;
            skip_space();
            if (pos_ >= in_.size()) return fail("EOF while parsing a list");
            if (in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (in_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected `,` or `]`");
        }
    }

    bool object(Value& out, std::size_t depth) {
        if (depth > max_depth) return fail("recursion limit exceeded");
        out.kind = Value::Kind::object;
        ++pos_;
        skip_space();
        if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_space();
            if (pos_ >= in_.size() || in_[pos_] != '"') return fail("key must be a string");
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (pos_ >= in_.size() || in_[pos_] != ':') return fail("expected `:`");
            ++pos_;
            skip_space();
            out.members.push_back(Member{std::move(key), Value{}});
            if (!value(out.members.back().value, depth)) return false;
            skip_space();
            if (pos_ >= in_.size()) return fail("EOF while parsing an object");
            if (in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (in_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected `,` or `}`");
        }
    }

    bool hex4(unsigned& out) {
        if (pos_ + 4 > in_.size()) return fail("EOF while parsing a string");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = in_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
            else return fail("invalid escape");
        }
        return true;
    }

    bool string(std::string& out) {
        ++pos_;  // opening quote
        while (true) {
            if (pos_ >= in_.size()) return fail("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c == '\\') {
                ++pos_;
                if (pos_ >= in_.size()) return fail("EOF while parsing a string");
                const char e = in_[pos_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        unsigned unit = 0;
                        if (!hex4(unit)) return false;
                        char32_t cp = unit;
                        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone trailing surrogate");
                        if (unit >= 0xD800 && unit <= 0xDBFF) {
                            if (in_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate");
                            pos_ += 2;
                            unsigned low = 0;
                            if (!hex4(low)) return false;
                            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate");
                            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        }
                        utf8::append(out, cp);
                        break;
                    }
                    default:
                        return fail("invalid escape");
                }
                continue;
            }
            const std::size_t start = pos_;
            if (!utf8::decode(in_, pos_)) return fail("invalid unicode code point");
            out.append(in_.substr(start, pos_ - start));
        }
    }

    bool digits() {
        const std::size_t start = pos_;
        while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    bool number(Value& out) {
        const std::size_t start = pos_;
        bool integer = true;
        if (in_[pos_] == '-') ++pos_;
        if (pos_ >= in_.size()) return fail("EOF while parsing a value");
        if (in_[pos_] == '0') {
            ++pos_;
        } else if (in_[pos_] >= '1' && in_[pos_] <= '9') {
            digits();
        } else {
            return fail("expected value");
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            integer = false;
            if (!digits()) return fail("invalid number");
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            integer = false;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digits()) return fail("invalid number");
        }
        out.text.assign(in_.substr(start, pos_ - start));
        const char* first = out.text.data();
        const char* last = first + out.text.size();
        const auto [end, ec] = std::from_chars(first, last, out.number);
        if (ec == std::errc::result_out_of_range && end == last && below_one(out.text)) {
            // Past the smallest subnormal: the nearest double is zero, of the number's sign.
            out.number = out.text.front() == '-' ? -0.0 : 0.0;
        } else if (ec != std::errc{} || end != last || !std::isfinite(out.number)) {
            if (!integer) return fail("number out of range");
            // A very long integer: its range is checked by whoever reads it.
            out.number = std::numeric_limits<double>::infinity();
        }
        out.kind = integer ? Value::Kind::integer : Value::Kind::number;
        return true;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view bytes) { return Parser(bytes).document(); }

Value::Kind kind_of(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return Value::Kind::boolean;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return Value::Kind::integer;
        case nlohmann::json::value_t::number_float: return Value::Kind::number;
        case nlohmann::json::value_t::string: return Value::Kind::string;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::binary: return Value::Kind::array;
        case nlohmann::json::value_t::object: return Value::Kind::object;
        default: return Value::Kind::null;
    }
}

const char* kind_name(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return "boolean";
        case Value::Kind::integer: return "integer";
        case Value::Kind::number: return "floating point";
        case Value::Kind::string: return "string";
        case Value::Kind::array: return "sequence";
        case Value::Kind::object: return "map";
    }
    return "value";
}

}  // namespace tessaline::json
