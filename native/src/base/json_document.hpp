#pragma once

// The program's one JSON reader: nlohmann's stream of events (read_events below) with a nesting
// limit, so that neither a deep document nor a long one costs more than its text and a small
// stack. Every reader here, the store's tree, the menu answer and the channel's frames among
// them, is a handler of those events.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"

namespace tessaline::json {

// Arrays and objects nested deeper than this fail a read, whatever the document's source.
inline constexpr std::size_t max_depth = 128;

// One JSON value of any kind kept as its text, or the empty object in place of a text that is
// not one (also one nested deeper than max_depth). Members are read from the text on demand.
class Document {
public:
    // The empty object.
    Document() = default;

    // Exactly one value with white space around it; nothing else, no byte order mark.
    [[nodiscard]] static Document parse(std::string text);

    [[nodiscard]] const std::string& text() const { return text_; }

    // A member of a top-level object; a name given twice counts by its last value.
    [[nodiscard]] bool has_member(std::string_view name) const;
    // That member's value when it is a string.
    [[nodiscard]] std::optional<std::string> string_member(std::string_view name) const;

    bool operator==(const Document&) const = default;

private:
    std::string text_ = "{}";
};

// Whether the text is exactly one JSON value nested at most max_depth deep.
[[nodiscard]] bool well_formed(std::string_view text);

// A member of the text's top-level object when it is a string (the last of a repeated name);
// none when the text is not such a value. Nothing but that string is kept.
[[nodiscard]] std::optional<std::string> string_member(std::string_view text, std::string_view name);

// A text read once, for a reader that keeps the value as text: the members of its top-level
// object, and the decoded values of the top-level string members it asks for by name.
struct ObjectText {
    // Whether the value is an object; only then are there members.
    bool object = false;
    // In key order (a repeated name by its last value), each value written as nlohmann's compact
    // dump writes it, objects within with their members in key order too.
    std::vector<MemberText> members;
    // For each name asked for, in that order: the member's value when its last occurrence is a
    // string; none otherwise.
    std::vector<std::optional<std::string>> strings;
};

// Exactly one JSON value within max_depth, read into an ObjectText; none when the text is not
// one. Made from the reader's events without a tree, so it costs a few times the text and not
// a tree's tens of bytes a value.
[[nodiscard]] std::optional<ObjectText> read_object_text(std::string_view text, std::initializer_list<std::string_view> names);

inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The one way JSON text is read here: nlohmann's event reader, strict (exactly one value, then
// only white space), over a handler of its event interface that counts its own nesting with
// DepthLimit. A text that begins with a byte order mark is no value here, though nlohmann's
// reader would skip the mark.
template <class Handler>
[[nodiscard]] bool read_events(std::string_view text, Handler& handler) {
    if (text.starts_with(byte_order_mark)) return false;
    return nlohmann::json::sax_parse(text.begin(), text.end(), &handler);
}

// Counts nesting for a reader of nlohmann's event interface; a container beyond max_depth
// ends the read.
class DepthLimit {
public:
    [[nodiscard]] bool enter() { return ++depth_ <= max_depth; }
    void leave() { --depth_; }
    [[nodiscard]] std::size_t depth() const { return depth_; }

private:
    std::size_t depth_ = 0;
};

}  // namespace tessaline::json
