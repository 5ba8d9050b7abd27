#include "base/json_document.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace tessaline::json {
namespace {

using Tree = nlohmann::json;

// Takes every event and keeps nothing but the nesting depth.
class Skimmer {
public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Tree::binary_t&) { return true; }
    bool start_object(std::size_t) { return depth_.enter(); }
    bool key(std::string&) { return true; }
    bool end_object() {
        depth_.leave();
        return true;
    }
    bool start_array(std::size_t) { return depth_.enter(); }
    bool end_array() {
        depth_.leave();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const Tree::exception&) { return false; }

private:
    DepthLimit depth_;
};

// Follows one member of the top-level object; a later occurrence replaces an earlier one.
class MemberFinder {
public:
    explicit MemberFinder(std::string_view name) : name_(name) {}

    enum class Found { none, string, other };
    Found found = Found::none;
    std::string value;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(std::int64_t) { return scalar(); }
    bool number_unsigned(std::uint64_t) { return scalar(); }
    bool number_float(double, const std::string&) { return scalar(); }
    bool string(std::string& text) {
        if (watching_ && depth_.depth() == 1) {
            found = Found::string;
            value = std::move(text);
        }
        watching_ = false;
        return true;
    }
    bool binary(Tree::binary_t&) { return scalar(); }
    bool start_object(std::size_t) { return open(true); }
    bool key(std::string& text) {
        watching_ = in_object_ && depth_.depth() == 1 && text == name_;
        return true;
    }
    bool end_object() {
        depth_.leave();
        return true;
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        depth_.leave();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const Tree::exception&) { return false; }

private:
    bool scalar() {
        if (watching_ && depth_.depth() == 1) {
            found = Found::other;
            value.clear();
        }
        watching_ = false;
        return true;
    }
    bool open(bool object) {
        if (depth_.depth() == 0) in_object_ = object;
        if (watching_ && depth_.depth() == 1) {
            found = Found::other;
            value.clear();
        }
        watching_ = false;
        return depth_.enter();
    }

    std::string_view name_;
    DepthLimit depth_;
    bool in_object_ = false;
    bool watching_ = false;
};

// Builds the tree as nlohmann's own parser does (a repeated name keeps its last value), with
// the nesting limit.
class TreeBuilder {
public:
    Tree root;

    bool null() { return put(Tree(nullptr)); }
    bool boolean(bool v) { return put(Tree(v)); }
    bool number_integer(std::int64_t v) { return put(Tree(v)); }
    bool number_unsigned(std::uint64_t v) { return put(Tree(v)); }
    bool number_float(double v, const std::string&) { return put(Tree(v)); }
    bool string(std::string& v) { return put(Tree(std::move(v))); }
    // JSON text has no binary values.
    bool binary(Tree::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Tree::object()); }
    bool key(std::string& name) {
        key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Tree::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Tree::exception&) { return false; }

private:
    // Where the next value goes: the root, the end of the open array, or the open object's key.
    Tree* place(Tree&& value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        Tree& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        Tree& slot = top[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(Tree&& value) {
        place(std::move(value));
        return true;
    }
    bool open(Tree&& container) {
        if (!depth_.enter()) return false;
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
    std::vector<Tree*> open_;
    std::string key_;
};

template <class Handler>
bool read_events(std::string_view text, Handler& handler) {
    // Strict: exactly one value, then only white space.
    return Tree::sax_parse(text.begin(), text.end(), &handler);
}

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

}  // namespace

bool well_formed(std::string_view text) {
    // nlohmann's reader would skip a byte order mark; JSON from the network has none.
    if (text.starts_with(byte_order_mark)) return false;
    Skimmer skimmer;
    return read_events(text, skimmer);
}

std::optional<nlohmann::json> parse_tree(std::string_view text) {
    if (text.starts_with(byte_order_mark)) return std::nullopt;
    TreeBuilder builder;
    if (!read_events(text, builder)) return std::nullopt;
    return std::move(builder.root);
}

Document::Document(const nlohmann::json& value) : text_(value.dump(-1, ' ', false, Tree::error_handler_t::replace)) {
    if (!well_formed(text_)) text_ = "{}";
}

Document Document::parse(std::string text) {
    Document document;
    if (well_formed(text)) document.text_ = std::move(text);
    return document;
}

bool Document::has_member(std::string_view name) const {
    MemberFinder finder(name);
    return read_events(text_, finder) && finder.found != MemberFinder::Found::none;
}

std::optional<std::string> string_member(std::string_view text, std::string_view name) {
    if (text.starts_with(byte_order_mark)) return std::nullopt;
    MemberFinder finder(name);
    if (!read_events(text, finder) || finder.found != MemberFinder::Found::string) return std::nullopt;
    return std::move(finder.value);
}

std::optional<std::string> Document::string_member(std::string_view name) const {
    return json::string_member(text_, name);
}

nlohmann::json Document::tree() const { return parse_tree(text_).value_or(Tree::object()); }

}  // namespace tessaline::json
