/*
 * Turns the text of a menu answer into a MenuResponse in one pass, without building a JSON tree.
 * The parser's events reach a reader that tells from the nesting depth whether a value is the
 * root, a member, an item or an item's field, and stores it or notes an error. A wrong root, too
 * many root elements, bad syntax or too deep nesting stops the read at once; errors in members and
 * items are noted and judged at the end, since a later member of the same name may replace them.
 */
#include "service/menu_answer.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_document.hpp"

namespace tessaline {
namespace {

// The service's menu answer, read event by event as nlohmann's reader meets it: the answer
// is never held as a tree, an item only while it is read, and of the items only the kept ones.
// The result is that of reading the parsed value: a repeated name counts by its last value,
// so an earlier occurrence's failure is forgotten when the name comes again.
class MenuReader {
public:
    // The filter is held by reference, so it must live as long as the reader.
    MenuReader(const ItemFilter& keep, std::size_t limit) : keep_(keep), limit_(limit) {}

    bool null() { return value(Event::null); }
    bool boolean(bool) { return value(Event::boolean); }
    bool number_integer(std::int64_t) { return value(Event::integer); }
    // The payload is stored before value() runs, because member_value() picks it up from there.
    bool number_unsigned(std::uint64_t v) {
        unsigned_ = v;
        return value(Event::unsigned_integer);
    }
    bool number_float(double, const std::string&) { return value(Event::number); }
    // The pointer is good only during this event: whoever wants the text moves it out before
    // returning to the parser.
    bool string(std::string& text) {
        text_ = &text;
        return value(Event::string);
    }
    bool binary(nlohmann::json::binary_t&) { return false; }
    // The container is judged at its parent's depth, and only then does enter() go one deeper. In
    // {"items":[{"id":"x"}]} the list is thus a value at depth 1, the item one at depth 2 and "x"
    // one at depth 3. A false from enter() stops the read.
    bool start_object(std::size_t) { return value(Event::object) && depth_.enter(); }
    bool start_array(std::size_t) { return value(Event::array) && depth_.enter(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // A name matters at two depths: 1, inside a root object, and 3, inside an item object. Names
    // anywhere else leave slot_ and field_ alone, so nested data cannot pass for a member.
    bool key(std::string& name) {
        if (depth_.depth() == 1 && root_object_) slot_ = slot_named(name);
        if (depth_.depth() == 3 && item_open_ && item_object_) field_ = field_named(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        if (!fatal_) fatal_ = e.what();
        return false;
    }

    // After the last event (or the first that stopped the read).
    Result<MenuResponse> result(bool completed) {
        // The depth limit stops the read without setting a message, hence the fallback text.
        if (!completed) return make_error(fatal_.value_or("nested too deep"));
        // Too few elements show only at the end: [[], null, 3] leaves root_index_ at 3 and fails
        // with "invalid length 3".
        if (!root_object_ && root_index_ < 4) return make_error(wrong_length(root_index_, "MenuResponse", 4));
        // In the object form only codeId must be there; without the others the list is empty, the
        // default unset and the revision 0.
        if (root_object_ && !code_id_.present) return make_error("missing field `codeId`");
        // Errors come out in this fixed order, whatever the order of the members in the text.
        for (const Member* m : {&items_, &default_id_, &revision_, &code_id_}) {
            if (m->error) return make_error(*m->error);
        }
        // Moves the collected values out, so a reader serves one answer.
        return MenuResponse{std::move(kept_), std::move(default_value_), revision_value_, std::move(code_value_)};
    }

private:
    enum class Event { null, boolean, integer, unsigned_integer, number, string, array, object };
    // The order counts: the array form finds its slot by position, with `other` taking 0.
    enum class Slot { other, items, default_id, revision, code_id };
    // The order must match remote_item_fields, as field_named() casts an index of that table to a
    // Field. The enum is unscoped so that it can index the arrays below.
    enum Field : std::size_t { id, title, url, color, icon, other_field };

    // Each member of the answer as its last occurrence left it.
    struct Member {
        bool present = false;
        std::optional<std::string> error;
    };

    static const char* name_of(Event e) {
        switch (e) {
            case Event::null: return "null";
            case Event::boolean: return "boolean";
            case Event::integer:
            case Event::unsigned_integer: return "integer";
            case Event::number: return "floating point";
            case Event::string: return "string";
            case Event::array: return "sequence";
            case Event::object: return "map";
        }
        return "value";
    }
    static std::string wrong_type(Event e, std::string_view expected) {
        return "invalid type: " + std::string(name_of(e)) + ", expected " + std::string(expected);
    }
    static std::string wrong_length(std::size_t n, std::string_view record, std::size_t fields) {
        return "invalid length " + std::to_string(n) + ", expected struct " + std::string(record) + " with " +
               std::to_string(fields) + " elements";
    }
    static Slot slot_named(std::string_view name) {
        if (name == "items") return Slot::items;
        if (name == "defaultId") return Slot::default_id;
        if (name == "revision") return Slot::revision;
        if (name == "codeId") return Slot::code_id;
        return Slot::other;
    }
    static Field field_named(std::string_view name) {
        for (std::size_t i = 0; i < remote_item_fields.size(); ++i) {
            if (remote_item_fields[i].name == name) return static_cast<Field>(i);
        }
        return other_field;
    }

    // A value (or the start of a container) at the present depth.
    bool value(Event e) {
        switch (depth_.depth()) {
            case 0:
                if (e != Event::object && e != Event::array) {
                    fatal_ = wrong_type(e, "struct MenuResponse");
                    return false;
                }
                root_object_ = e == Event::object;
                return true;
            case 1:
                if (!root_object_) {
                    // The array form: the members in their order, exactly four.
                    if (root_index_ == 4) {
                        // Reached at the fifth element, where the read stops; the message says 5
                        // however many would follow.
                        fatal_ = wrong_length(5, "MenuResponse", 4);
                        return false;
                    }
                    // The first element, at root_index_ 0, becomes slot 1, `items`; the fourth
                    // becomes slot 4, `code_id`.
                    slot_ = static_cast<Slot>(root_index_ + 1);
                    ++root_index_;
                }
                member_value(std::exchange(slot_, Slot::other), e);
                return true;
            case 2:
                // After the first error in the list its remaining items are passed over; the read
                // goes on, since "items" may come again.
                if (items_open_ && !items_.error) item_begins(e);
                return true;
            case 3:
                if (item_open_) field_value(e);
                return true;
            default:
                return true;
        }
    }

    void member_value(Slot slot, Event e) {
        // Replaces the whole Member, which wipes the error of an earlier occurrence before the new
        // value is judged.
        const auto fail_unless = [e](Member& m, bool ok, std::string_view expected) {
            m = Member{true, std::nullopt};
            if (!ok) m.error = wrong_type(e, expected);
            return ok;
        };
        switch (slot) {
            case Slot::items:
                // Cleared before the type check, so {"items":[...],"items":[]} ends with no items.
                kept_.clear();
                items_open_ = fail_unless(items_, e == Event::array, "a sequence");
                break;
            case Slot::default_id:
                default_value_.reset();
                // Null is accepted and leaves no default; the text is moved only for a string, as
                // text_ is not set by a null.
                if (fail_unless(default_id_, e == Event::null || e == Event::string, "a string") && e == Event::string) {
                    default_value_ = std::move(*text_);
                }
                break;
            case Slot::revision:
                revision_value_ = 0;
                // nlohmann's reader reports integers with a minus sign by this event and the
                // others as unsigned. One too large for 64 bits arrives as a floating-point number
                // and fails in the branch below.
                if (e == Event::integer) {
                    revision_ = Member{true, "invalid value: negative integer, expected u64"};
                } else if (fail_unless(revision_, e == Event::unsigned_integer, "u64")) {
                    revision_value_ = unsigned_;
                }
                break;
            case Slot::code_id:
                code_value_.clear();
                if (fail_unless(code_id_, e == Event::string, "a string")) code_value_ = std::move(*text_);
                break;
            case Slot::other:
                break;
        }
    }

    void item_begins(Event e) {
        if (e != Event::object && e != Event::array) {
            items_.error = wrong_type(e, "struct RemoteItem");
            return;
        }
        // Everything about the previous item is reset here, so no field, mark or error carries
        // over.
        item_open_ = true;
        item_object_ = e == Event::object;
        item_index_ = 0;
        item_ = RemoteItem{};
        seen_ = {};
        field_error_ = {};
    }

    void field_value(Event e) {
        Field field = std::exchange(field_, other_field);
        if (!item_object_) {
            // The array form: 4 or 5 elements in the order of the fields.
            if (item_index_ == remote_item_fields.size()) {
                // Unlike a root that is too long, this only marks the list as failed and lets the
                // read continue.
                items_.error = wrong_length(item_index_ + 1, "RemoteItem", remote_item_fields.size());
                return;
            }
            field = static_cast<Field>(item_index_++);
        }
        if (field == other_field) return;
        seen_[field] = true;
        // The last occurrence counts: with "id":5 followed by "id":"x" the first one's error is
        // gone and the item is good.
        field_error_[field].reset();
        // In the order of Field up to `color`; `icon` has no place here and is handled first,
        // because it may be null.
        std::string* targets[] = {&item_.id, &item_.title, &item_.url, &item_.color};
        if (field == icon) {
            item_.icon.reset();
            if (e == Event::string) item_.icon = std::move(*text_);
            else if (e != Event::null) field_error_[field] = wrong_type(e, "a string");
        } else if (e == Event::string) {
            *targets[field] = std::move(*text_);
        } else {
            field_error_[field] = wrong_type(e, "a string");
        }
    }

    // One malformed item fails the whole list, whereas an item the filter refuses is merely left
    // out. Fields are checked in table order, so the first bad one gives the message.
    void item_ends() {
        item_open_ = false;
        if (items_.error) return;
        for (std::size_t i = 0; i < remote_item_fields.size(); ++i) {
            if (field_error_[i]) {
                items_.error = field_error_[i];
                return;
            }
            // A field not seen is judged by the item's form: absent_fails for an object,
            // array_required for an array.
            if (seen_[i]) continue;
            if (item_object_ && remote_item_fields[i].absent_fails) {
                items_.error = "missing field `" + std::string(remote_item_fields[i].name) + "`";
                return;
            }
            if (!item_object_ && remote_item_fields[i].array_required) {
                items_.error = wrong_length(item_index_, "RemoteItem", remote_item_fields.size());
                return;
            }
        }
        // Once the limit is reached the filter is no longer called, but later items still pass the
        // checks above: a malformed thirtieth item fails the answer even with a limit of 24.
        if (kept_.size() < limit_ && keep_(item_)) kept_.push_back(std::move(item_));
    }

    // The depth is lowered first, so the tests see the parent's: 2 means that an item has ended, 1
    // that a member's container has. Closing the list there keeps the arrays of later members from
    // being read as items.
    bool close() {
        depth_.leave();
        if (depth_.depth() == 2 && item_open_) item_ends();
        if (depth_.depth() == 1) items_open_ = false;
        return true;
    }

    const ItemFilter& keep_;
    const std::size_t limit_;
    json::DepthLimit depth_;
    std::optional<std::string> fatal_;

    bool root_object_ = false;
    std::size_t root_index_ = 0;
    // The member whose value comes next (after its name, or by its place in the array form).
    Slot slot_ = Slot::other;
    Member items_, default_id_, revision_, code_id_;
    std::vector<RemoteItem> kept_;
    std::optional<std::string> default_value_;
    std::uint64_t revision_value_ = 0;
    std::string code_value_;

    // The list of the last "items" is open (depth 2), and an item of it (depth 3).
    bool items_open_ = false;
    bool item_open_ = false;
    bool item_object_ = false;
    std::size_t item_index_ = 0;
    Field field_ = other_field;
    RemoteItem item_;
    // Indexed by Field, and walked up to remote_item_fields.size(): a new field needs a larger
    // size here and in field_error_.
    std::array<bool, 5> seen_{};
    std::array<std::optional<std::string>, 5> field_error_{};

    // The payload of the event being handled.
    std::string* text_ = nullptr;
    std::uint64_t unsigned_ = 0;
};

}  // namespace

Result<MenuResponse> read_menu_response(std::string_view text, const ItemFilter& keep, std::size_t limit) {
    // nlohmann's reader would skip a byte order mark; an answer with one is no JSON value.
    if (text.starts_with("\xEF\xBB\xBF")) return make_error("a byte order mark before the value");
    MenuReader reader(keep, limit);
    const bool completed = json::read_events(text, reader);
    return reader.result(completed);
}

}  // namespace tessaline
