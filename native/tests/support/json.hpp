#pragma once

// JSON as the tests make and inspect it: a document from a tree, and a document's text read back
// as a tree through the program's own reader (its nesting limit included).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_document.hpp"

namespace tessaline::test {

namespace detail {

// Builds the tree as nlohmann's own parser does (a repeated name keeps its last value), with
// the reader's nesting limit.
class TreeBuilder {
public:
    nlohmann::json root;

    bool null() { return put(nlohmann::json(nullptr)); }
    bool boolean(bool v) { return put(nlohmann::json(v)); }
    bool number_integer(std::int64_t v) { return put(nlohmann::json(v)); }
    bool number_unsigned(std::uint64_t v) { return put(nlohmann::json(v)); }
    bool number_float(double v, const std::string&) { return put(nlohmann::json(v)); }
    bool string(std::string& v) { return put(nlohmann::json(std::move(v))); }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(nlohmann::json::object()); }
    bool key(std::string& name) {
        key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(nlohmann::json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    nlohmann::json* place(nlohmann::json&& value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        nlohmann::json& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        nlohmann::json& slot = top[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(nlohmann::json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(nlohmann::json&& container) {
        if (!depth_.enter()) return false;
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        depth_.leave();
        open_.pop_back();
        return true;
    }

    json::DepthLimit depth_;
    std::vector<nlohmann::json*> open_;
    std::string key_;
};

}  // namespace detail

// Exactly one JSON value as a tree, or none when the program's reader takes the text for none.
inline std::optional<nlohmann::json> parse_tree(std::string_view text) {
    detail::TreeBuilder builder;
    if (!json::read_events(text, builder)) return std::nullopt;
    return std::move(builder.root);
}

// A document made from a tree: its compact text, as a body with it would arrive.
inline json::Document document(const nlohmann::json& value) {
    return json::Document::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The document's whole value as a tree; the empty object's for the empty document.
inline nlohmann::json tree(const json::Document& document) {
    return parse_tree(document.text()).value_or(nlohmann::json::object());
}

}  // namespace tessaline::test
