#pragma once

// JSON received from the network: read as a stream of events with a nesting limit, so that
// neither a deep document nor a long one costs more than its text and a small stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_value.hpp"

namespace tessaline::json {

// One JSON value of any kind kept as its text, or the empty object in place of a text that is
// not one (also one nested deeper than max_depth). Members are read from the text on demand.
class Document {
public:
    // The empty object.
    Document() = default;
    // A value made here (tests, fakes): its compact text.
    explicit Document(const nlohmann::json& value);

    // Exactly one value with white space around it; nothing else, no byte order mark.
    [[nodiscard]] static Document parse(std::string text);

    [[nodiscard]] const std::string& text() const { return text_; }

    // A member of a top-level object; a name given twice counts by its last value.
    [[nodiscard]] bool has_member(std::string_view name) const;
    // That member's value when it is a string.
    [[nodiscard]] std::optional<std::string> string_member(std::string_view name) const;

    // The whole value as a tree; for small documents (tests).
    [[nodiscard]] nlohmann::json tree() const;

    bool operator==(const Document&) const = default;

private:
    std::string text_ = "{}";
};

// Exactly one JSON value as a tree, or none when the text is not one or nests deeper than
// max_depth. The tree costs what nlohmann's does: about 16 bytes a value besides its strings.
[[nodiscard]] std::optional<nlohmann::json> parse_tree(std::string_view text);

// Whether the text is exactly one JSON value nested at most max_depth deep.
[[nodiscard]] bool well_formed(std::string_view text);

// A member of the text's top-level object when it is a string (the last of a repeated name);
// none when the text is not such a value. Nothing but that string is kept.
[[nodiscard]] std::optional<std::string> string_member(std::string_view text, std::string_view name);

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
