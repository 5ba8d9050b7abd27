/*
 * Answers questions about a JSON text from parser events, without building a tree of the whole
 * document. Each query runs read_events over the text with a handler of its own: Skimmer only
 * checks, MemberFinder follows one top-level member, and TextBuilder rewrites the top-level object
 * as sorted member texts. Every handler counts nesting in its own DepthLimit. A Document takes
 * over its text only after well_formed accepts it, and its member lookups scan that text again on
 * each call.
 */
#include "base/json_document.hpp"

#include <algorithm>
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
    // A false from enter() ends the parse, so text nested too deeply counts as not well formed
    // even when its syntax is right.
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
    // Meaningful only while `found` is string; any other kind of value clears it.
    std::string value;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(std::int64_t) { return scalar(); }
    bool number_unsigned(std::uint64_t) { return scalar(); }
    bool number_float(double, const std::string&) { return scalar(); }
    // The last occurrence decides: {"a":1,"a":"x"} ends as string "x", while {"a":"x","a":1} ends
    // as other with an empty value.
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
        // Depth 1 is directly inside the outermost container, so the inner key of {"a":{"name":1}}
        // is not taken for a top-level "name".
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
    // The depth is read before enter() raises it: 0 means this is the outermost container, 1 that
    // it may be the watched member's own value. Watching stops here, so in {"name":["x"]} the "x"
    // inside is not mistaken for the member's string.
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

// nlohmann's compact text of a value that holds no container.
std::string leaf_text(const Tree& value) { return value.dump(-1, ' ', false, Tree::error_handler_t::replace); }

// Key order as nlohmann's objects keep it; of a repeated name only the last stays.
void sort_members(std::vector<MemberText>& members) {
    // The sort must be stable: equal names stay in document order, so the last of a run is the
    // last one in the text.
    std::stable_sort(members.begin(), members.end(), [](const MemberText& a, const MemberText& b) { return a.name < b.name; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Skips an entry when the next has the same name. From b=1, a=2, b=3 the sort gives a=2,
        // b=1, b=3; b=1 is skipped and b=3 moves into its place, leaving two members.
        if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
    }
    members.resize(kept);
}

// Writes each value as it closes, so that only texts are held: an open array as its text so
// far, an open object as its members' texts until it closes and can be put in key order. The
// top-level string members asked for are kept decoded besides.
class TextBuilder {
public:
    // One slot for each name, in the order given; a slot stays empty unless its member's last
    // value is a string. Only views are kept, so the names' characters must outlive the builder.
    explicit TextBuilder(std::initializer_list<std::string_view> names) : names_(names) {
        result.strings.resize(names_.size());
    }

    ObjectText result;

    bool null() { return put(leaf_text(Tree(nullptr))); }
    bool boolean(bool v) { return put(leaf_text(Tree(v))); }
    bool number_integer(std::int64_t v) { return put(leaf_text(Tree(v))); }
    bool number_unsigned(std::uint64_t v) { return put(leaf_text(Tree(v))); }
    // The source spelling is dropped and the number written anew from the double: 1e2 becomes
    // 100.0.
    bool number_float(double v, const std::string&) { return put(leaf_text(Tree(v))); }
    bool string(std::string& v) {
        if (watched_) {
            *watched_ = v;
            // Cleared before put(), which would otherwise reset the slot just filled.
            watched_ = nullptr;
        }
        return put(leaf_text(Tree(std::move(v))));
    }
    // JSON text has no binary values.
    bool binary(Tree::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(true); }
    bool key(std::string& name) {
        // One open container means this key belongs to the top-level object; deeper keys with the
        // same name are not watched.
        if (open_.size() == 1) {
            const auto it = std::find(names_.begin(), names_.end(), name);
            if (it != names_.end()) watched_ = &result.strings[static_cast<std::size_t>(it - names_.begin())];
        }
        open_.back().key = std::move(name);
        return true;
    }
    bool end_object() {
        depth_.leave();
        Open done = std::move(open_.back());
        open_.pop_back();
        sort_members(done.members);
        // The outermost object is handed over as separate member texts; a nested one is joined
        // into a single text and becomes a value of its parent.
        if (open_.empty()) {
            result.object = true;
            result.members = std::move(done.members);
            return true;
        }
        return put(write_object(done.members));
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        depth_.leave();
        std::string done = std::move(open_.back().text);
        open_.pop_back();
        done += ']';
        return put(std::move(done));
    }
    bool parse_error(std::size_t, const std::string&, const Tree::exception&) { return false; }

private:
    struct Open {
        bool object = false;
        std::string text;  // an array's
        std::vector<MemberText> members;  // an object's
        // The name read last, waiting for its value; put() moves it into the member list.
        std::string key;
    };

    // A watched member whose value is no string: its earlier string no longer counts.
    void not_a_string() {
        if (watched_) watched_->reset();
        watched_ = nullptr;
    }
    // Every finished value below the top level passes through here, whether a leaf or a container
    // that has just closed, and is added to the innermost open container.
    bool put(std::string&& value) {
        not_a_string();
        // A top-level scalar or array ends here: its text is dropped and the parse still succeeds,
        // but result.object is not set.
        if (open_.empty()) return true;
        Open& top = open_.back();
        if (top.object) {
            top.members.push_back({std::move(top.key), std::move(value)});
        } else {
            // An array's text starts as "[", so a length above 1 means an element is already
            // there: "[" becomes "[1", then "[1,2".
            if (top.text.size() > 1) top.text += ',';
            top.text += value;
        }
        return true;
    }
    bool open(bool object) {
        // Must come before any inner event, or a string inside this container would land in the
        // watched member's slot.
        not_a_string();
        if (!depth_.enter()) return false;
        open_.push_back({.object = object, .text = object ? std::string() : std::string("["), .members = {}, .key = {}});
        return true;
    }

    std::vector<std::string_view> names_;
    // Points into result.strings, which must not change size after the constructor.
    std::optional<std::string>* watched_ = nullptr;
    DepthLimit depth_;
    std::vector<Open> open_;
};

}  // namespace

bool well_formed(std::string_view text) {
    Skimmer skimmer;
    return read_events(text, skimmer);
}

// Nothing comes back only when the parse fails; a valid text that is not an object still gives a
// result, so callers have to look at its `object` flag.
std::optional<ObjectText> read_object_text(std::string_view text, std::initializer_list<std::string_view> names) {
    TextBuilder builder(names);
    if (!read_events(text, builder)) return std::nullopt;
    return std::move(builder.result);
}

// Malformed text reports no error: the caller gets a document that never received the text.
Document Document::parse(std::string text) {
    Document document;
    if (well_formed(text)) document.text_ = std::move(text);
    return document;
}

// A member whose value is null counts as present.
bool Document::has_member(std::string_view name) const {
    MemberFinder finder(name);
    return read_events(text_, finder) && finder.found != MemberFinder::Found::none;
}

// The whole text is parsed even after a match, since a later duplicate may replace it and a syntax
// error further on voids the answer.
std::optional<std::string> string_member(std::string_view text, std::string_view name) {
    MemberFinder finder(name);
    if (!read_events(text, finder) || finder.found != MemberFinder::Found::string) return std::nullopt;
    return std::move(finder.value);
}

std::optional<std::string> Document::string_member(std::string_view name) const {
    return json::string_member(text_, name);
}

}  // namespace tessaline::json
