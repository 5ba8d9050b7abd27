#include "base/json_value.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "base/json_document.hpp"

namespace tessaline::json {
namespace {

// Builds the Value tree from the reader's events: every occurrence of a repeated name is kept,
// and a number keeps the way it was written.
class ValueBuilder {
public:
    Value root;
    std::string error;

    bool null() { return put(Value{}); }
    bool boolean(bool v) {
        Value value;
        value.kind = Value::Kind::boolean;
        value.boolean = v;
        return put(std::move(value));
    }
    bool number_integer(std::int64_t v) { return integer(std::to_string(v), static_cast<double>(v)); }
    bool number_unsigned(std::uint64_t v) { return integer(std::to_string(v), static_cast<double>(v)); }
    bool number_float(double v, const std::string& lexeme) {
        // An integer beyond 64 bits comes here too; its range is checked by whoever reads it.
        if (lexeme.find_first_of(".eE") == std::string::npos) return integer(lexeme, v);
        Value value;
        value.kind = Value::Kind::number;
        value.text = lexeme;
        value.number = v;
        return put(std::move(value));
    }
    bool string(std::string& v) {
        Value value;
        value.kind = Value::Kind::string;
        value.text = std::move(v);
        return put(std::move(value));
    }
    // JSON text has no binary values.
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Value::Kind::object); }
    bool key(std::string& name) {
        open_.back()->members.push_back(Member{std::move(name), Value{}});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    }

private:
    bool integer(std::string text, double number) {
        Value value;
        value.kind = Value::Kind::integer;
        value.text = std::move(text);
        value.number = number;
        return put(std::move(value));
    }
    // Where the next value goes: the root, the end of the open array, or the open object's
    // latest member (named by the key event before it).
    Value* place(Value&& value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        Value& top = *open_.back();
        if (top.kind == Value::Kind::array) {
            top.items.push_back(std::move(value));
            return &top.items.back();
        }
        Value& slot = top.members.back().value;
        slot = std::move(value);
        return &slot;
    }
    bool put(Value&& value) {
        place(std::move(value));
        return true;
    }
    bool open(Value::Kind kind) {
        if (!depth_.enter()) {
            error = "recursion limit exceeded";
            return false;
        }
        Value container;
        container.kind = kind;
        // The parent is not touched again until this container closes, so the pointer stays good.
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        depth_.leave();
        open_.pop_back();
        return true;
    }

    DepthLimit depth_;
    std::vector<Value*> open_;
};

}  // namespace

Result<Value> parse(std::string_view bytes) {
    if (bytes.starts_with(byte_order_mark)) return make_error("a byte order mark before the value");
    ValueBuilder builder;
    if (!read_events(bytes, builder)) return make_error(builder.error.empty() ? "not a JSON value" : builder.error);
    return std::move(builder.root);
}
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
