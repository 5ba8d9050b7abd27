/*
 * Turns the saved store into JSON text and back, and reads the service's menu answer. For saving,
 * write_store_data appends member after member to one string; for loading, read_store_data parses
 * the bytes into a tree, collect picks out the members of a record, and small readers check and
 * copy them. The menu answer takes another way: MenuReader is fed parse events, builds one item at
 * a time and gives its verdict in result(), once the parse has ended. Both ways share
 * remote_item_fields, so its order matters to each. Failures travel as Result values, and a failed
 * read hands back no partial record.
 */
#include "app/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_document.hpp"
#include "base/json_value.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"

namespace tessaline {

// ---------------------------------------------------------------- writing

void write_remote_item(std::string& out, const RemoteItem& item) {
    out += '{';
    json::write_key(out, "id");
    json::write_string(out, item.id);
    out += ',';
    json::write_key(out, "title");
    json::write_string(out, item.title);
    out += ',';
    json::write_key(out, "url");
    json::write_string(out, item.url);
    out += ',';
    json::write_key(out, "color");
    json::write_string(out, item.color);
    out += ',';
    json::write_key(out, "icon");
    // A missing icon is written as null, not left out; the readers take both as no icon.
    if (item.icon) json::write_string(out, *item.icon);
    else out += "null";
    out += '}';
}

Result<void> write_local_item(std::string& out, const LocalItem& item) {
    // The path's own bytes are used without conversion, which needs a platform where a path's
    // native form is a std::string, as on POSIX.
    const std::string& path = item.path.native();
    // Checked before the first append, so a refused path leaves `out` as it was.
    if (!utf8::valid(path)) return make_error(invalid_path_text);
    out += '{';
    json::write_key(out, "id");
    json::write_string(out, item.id);
    out += ',';
    json::write_key(out, "title");
    json::write_string(out, item.title);
    out += ',';
    json::write_key(out, "path");
    json::write_string(out, path);
    out += '}';
    return success();
}

Result<void> write_saved_position(std::string& out, const SavedPosition& position) {
    out += '{';
    json::write_key(out, "x");
    // A failure here or at y leaves an unfinished object in `out`, so the caller has to drop the
    // text. write_store_data does so by returning only the error.
    if (auto r = json::write_float(out, position.x); !r) return r;
    out += ',';
    json::write_key(out, "y");
    if (auto r = json::write_float(out, position.y); !r) return r;
    out += '}';
    return success();
}

// Writes name and value but no comma; the separators around a field belong to the caller.
void write_revision_field(std::string& out, std::uint64_t revision) {
    json::write_key(out, "revision");
    json::write_uint(out, revision);
}

void write_last_validated_field(std::string& out, std::int64_t last_validated) {
    json::write_key(out, "lastValidated");
    json::write_int(out, last_validated);
}

Result<void> write_position_field(std::string& out, const std::optional<SavedPosition>& position) {
    json::write_key(out, "position");
    // With no position the member is still written, as null, which read_store_value takes the same
    // way as an absent one.
    if (position) return write_saved_position(out, *position);
    out += "null";
    return success();
}

// Builds the whole text in memory and returns it only when complete: one local path that is not
// UTF-8, or a position that cannot be written, fails the entire store. The members come in the
// order of store_fields, though reading the object form goes by name and does not depend on it.
Result<std::string> write_store_data(const StoreData& store) {
    std::string out;
    out.reserve(128);
    out += '{';
    json::write_key(out, "deviceId");
    json::write_string(out, store.deviceId);
    out += ',';
    json::write_key(out, "deviceName");
    json::write_string(out, store.deviceName);
    out += ',';
    json::write_key(out, "menu");
    out += '[';
    for (std::size_t i = 0; i < store.menu.size(); ++i) {
        if (i > 0) out += ',';
        write_remote_item(out, store.menu[i]);
    }
    out += "],";
    json::write_key(out, "localByCode");
    out += '{';
    // The index loops put a comma before each element but the first; a map has no index, so this
    // flag does the same work here.
    bool first_code = true;
    for (const auto& [code, items] : store.localByCode) {
        if (!first_code) out += ',';
        first_code = false;
        json::write_key(out, code);
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ',';
            if (auto r = write_local_item(out, items[i]); !r) return std::move(r).take_error();
        }
        out += ']';
    }
    out += "},";
    json::write_key(out, "codeId");
    json::write_string(out, store.codeId);
    out += ',';
    write_revision_field(out, store.revision);
    out += ',';
    json::write_key(out, "defaultId");
    if (store.defaultId) json::write_string(out, *store.defaultId);
    else out += "null";
    out += ',';
    write_last_validated_field(out, store.lastValidated);
    out += ',';
    if (auto r = write_position_field(out, store.position); !r) return std::move(r).take_error();
    out += ',';
    json::write_key(out, "autoStart");
    json::write_bool(out, store.autoStart);
    out += '}';
    return out;
}

// ---------------------------------------------------------------- reading

namespace {

using json::Value;
using Kind = Value::Kind;

// One member of a record and what its absence means. The two flags differ because a record may
// come as an object, matched by name, or as an array, matched by place. The icon, false in both,
// may be missing either way; "defaultId" of the store may be missing from an object but not from
// an array.
struct Field {
    std::string_view name;
    bool absent_fails;     // a missing member fails the read
    bool array_required;   // must be present when the record comes as an array
};

Error invalid_type(const Value& v, std::string_view expected) {
    std::string text = "invalid type: ";
    text += json::kind_name(v.kind);
    text += ", expected ";
    text += expected;
    return make_error(std::move(text));
}

// Finds each field's value in an object or array form; nullptr where absent.
template <std::size_t N>
Result<std::array<const Value*, N>> collect(const Value& v, const std::array<Field, N>& fields,
                                            std::string_view record) {
    // The result points into `v`, so the parsed tree must outlive its use. A member given as null
    // is found, not absent: its pointer is set, and the reader of that member decides whether null
    // will do.
    std::array<const Value*, N> found{};
    const std::string expected = "struct " + std::string(record);
    if (v.kind == Kind::object) {
        for (const auto& [name, member] : v.members) {
            for (std::size_t i = 0; i < N; ++i) {
                // A name that matches no field is passed over, so unknown members do not fail the
                // read.
                if (fields[i].name != name) continue;
                // A known name given twice fails the record, even if the first value was null. The
                // menu answer is treated differently: there the last value counts.
                if (found[i] != nullptr) return make_error("duplicate field `" + name + "`");
                found[i] = &member;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (found[i] == nullptr && fields[i].absent_fails) {
                return make_error("missing field `" + std::string(fields[i].name) + "`");
            }
        }
        return found;
    }
    if (v.kind == Kind::array) {
        const std::string with_length = expected + " with " + std::to_string(N) + " elements";
        if (v.items.size() > N) {
            return make_error("invalid length " + std::to_string(v.items.size()) + ", expected " + with_length);
        }
        // Only trailing elements can be absent in an array. With the five RemoteItem fields, four
        // elements leave the icon null, while three stop at "color" with "invalid length 3".
        for (std::size_t i = 0; i < N; ++i) {
            if (i < v.items.size()) {
                found[i] = &v.items[i];
            } else if (fields[i].array_required) {
                return make_error("invalid length " + std::to_string(v.items.size()) + ", expected " + with_length);
            }
        }
        return found;
    }
    return invalid_type(v, expected);
}

Result<std::string> read_string(const Value& v) {
    if (v.kind != Kind::string) return invalid_type(v, "a string");
    return v.text;
}

// Takes a pointer, unlike its neighbours, so that an absent member and an explicit null both give
// an empty optional.
Result<std::optional<std::string>> read_optional_string(const Value* v) {
    if (v == nullptr || v->kind == Kind::null) return std::optional<std::string>{};
    if (v->kind != Kind::string) return invalid_type(*v, "a string");
    return std::optional<std::string>{v->text};
}

Result<bool> read_bool(const Value& v) {
    if (v.kind != Kind::boolean) return invalid_type(v, "a boolean");
    return v.boolean;
}

// Converts the digits kept in `text` rather than going through `number`, so large values keep
// their last digits: 9007199254740993 has no exact double.
template <class Int>
Result<Int> read_integer(const Value& v, const char* expected) {
    if (v.kind != Kind::integer) return invalid_type(v, expected);
    Int out{};
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    const auto [end, ec] = std::from_chars(first, last, out);
    // from_chars reports a value out of range for Int, and for an unsigned Int it does not accept
    // a minus sign, so "-1" fails as a u64. The `end` check refuses text that was only partly
    // used.
    if (ec != std::errc{} || end != last) return make_error("invalid value: integer `" + v.text + "`, expected " + expected);
    return out;
}

// An integer is as good as a fraction here, so a coordinate written as 10 is read as 10.0.
// Infinity and NaN are refused, which keeps them out of the saved position.
Result<double> read_f64(const Value& v) {
    if ((v.kind != Kind::integer && v.kind != Kind::number) || !std::isfinite(v.number)) {
        return invalid_type(v, "f64");
    }
    return v.number;
}

// The order is relied on in three places: the array form, the `targets` tables that map the first
// four indexes to strings, and MenuReader::Field, whose values are indexes into this table. A new
// or moved field has to be changed in all of them.
constexpr std::array<Field, 5> remote_item_fields{{
    {"id", true, true}, {"title", true, true}, {"url", true, true}, {"color", true, true}, {"icon", false, false}}};

Result<RemoteItem> read_remote_item(const Value& v) {
    auto found = collect(v, remote_item_fields, "RemoteItem");
    if (!found) return std::move(found).take_error();
    const auto& f = *found;
    RemoteItem item;
    std::string* targets[] = {&item.id, &item.title, &item.url, &item.color};
    for (std::size_t i = 0; i < 4; ++i) {
        // The first four pointers cannot be null here: collect fails when one of these fields is
        // absent, in either form. The icon has no such promise and is passed on as a pointer.
        auto s = read_string(*f[i]);
        if (!s) return std::move(s).take_error();
        *targets[i] = std::move(s).value();
    }
    auto icon = read_optional_string(f[4]);
    if (!icon) return std::move(icon).take_error();
    item.icon = std::move(icon).value();
    return item;
}

constexpr std::array<Field, 3> local_item_fields{{{"id", true, true}, {"title", true, true}, {"path", true, true}}};

Result<LocalItem> read_local_item(const Value& v) {
    auto found = collect(v, local_item_fields, "LocalItem");
    if (!found) return std::move(found).take_error();
    const auto& f = *found;
    std::string parts[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto s = read_string(*f[i]);
        if (!s) return std::move(s).take_error();
        parts[i] = std::move(s).value();
    }
    // The path is taken as stored; whether the file still exists is not looked at here.
    return LocalItem{std::move(parts[0]), std::move(parts[1]), std::filesystem::path(std::move(parts[2]))};
}

constexpr std::array<Field, 2> saved_position_fields{{{"x", true, true}, {"y", true, true}}};

Result<SavedPosition> read_saved_position(const Value& v) {
    auto found = collect(v, saved_position_fields, "SavedPosition");
    if (!found) return std::move(found).take_error();
    auto x = read_f64(*(*found)[0]);
    if (!x) return std::move(x).take_error();
    auto y = read_f64(*(*found)[1]);
    if (!y) return std::move(y).take_error();
    return SavedPosition{*x, *y};
}

// Reads the elements in order and gives up the whole list at the first bad one. `reserve_cap`
// bounds the room set aside in advance; the calls here pass 0, so the vector grows only as
// elements are read.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(const Value& v, ReadOne read_one, std::size_t reserve_cap) {
    if (v.kind != Kind::array) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(std::min(v.items.size(), reserve_cap));
    for (const Value& element : v.items) {
        auto item = read_one(element);
        if (!item) return std::move(item).take_error();
        out.push_back(std::move(item).value());
    }
    return out;
}

Result<std::map<std::string, std::vector<LocalItem>>> read_local_by_code(const Value& v) {
    if (v.kind != Kind::object) return invalid_type(v, "a map");
    std::map<std::string, std::vector<LocalItem>> out;
    for (const auto& [code, list] : v.members) {
        // A bad list fails the read at once, even if the same code comes again later with a good
        // one.
        auto items = read_list<LocalItem>(list, read_local_item, 0);
        if (!items) return std::move(items).take_error();
        out[code] = std::move(items).value();  // a repeated code keeps its later list
    }
    return out;
}

// No member is needed in the object form, so an empty object gives a store of defaults. In the
// array form "position", at index 8, must be there, so nine or ten elements are accepted and only
// "autoStart" may be left off. The indexes in read_store_value follow this order.
constexpr std::array<Field, 10> store_fields{{{"deviceId", false, false},
                                               {"deviceName", false, false},
                                               {"menu", false, false},
                                               {"localByCode", false, false},
                                               {"codeId", false, false},
                                               {"revision", false, false},
                                               {"defaultId", false, true},
                                               {"lastValidated", false, false},
                                               {"position", false, true},
                                               {"autoStart", false, false}}};

// Threads each member through its reader; stops at the first failure.
#define TRY_ASSIGN(target, expr)                               \
    do {                                                       \
        auto tessaline_r_ = (expr);                            \
        if (!tessaline_r_) return std::move(tessaline_r_).take_error(); \
        target = std::move(tessaline_r_).value();              \
    } while (false)

Result<StoreData> read_store_value(const Value& v) {
    auto found = collect(v, store_fields, "StoreData");
    if (!found) return std::move(found).take_error();
    const auto& f = *found;
    // Starts from the defaults of StoreData; a member that is absent leaves its default in place,
    // while one of the wrong type fails the read.
    StoreData s;
    if (f[0]) TRY_ASSIGN(s.deviceId, read_string(*f[0]));
    if (f[1]) TRY_ASSIGN(s.deviceName, read_string(*f[1]));
    if (f[2]) TRY_ASSIGN(s.menu, read_list<RemoteItem>(*f[2], read_remote_item, 0));
    if (f[3]) TRY_ASSIGN(s.localByCode, read_local_by_code(*f[3]));
    if (f[4]) TRY_ASSIGN(s.codeId, read_string(*f[4]));
    if (f[5]) TRY_ASSIGN(s.revision, read_integer<std::uint64_t>(*f[5], "u64"));
    // Needs no test of the pointer, as the reader takes an absent member itself.
    TRY_ASSIGN(s.defaultId, read_optional_string(f[6]));
    if (f[7]) TRY_ASSIGN(s.lastValidated, read_integer<std::int64_t>(*f[7], "i64"));
    // Null is sorted out here because read_saved_position accepts only an object or an array.
    if (f[8] && f[8]->kind != Kind::null) TRY_ASSIGN(s.position, read_saved_position(*f[8]));
    if (f[9]) TRY_ASSIGN(s.autoStart, read_bool(*f[9]));
    return s;
}

// The service's menu answer, read event by event as nlohmann's reader meets it: the answer
// is never held as a tree, an item only while it is read, and of the items only the kept ones.
// The result is that of reading the parsed value: a repeated name counts by its last value,
// so an earlier occurrence's failure is forgotten when the name comes again.
class MenuReader {
public:
    // Keeps a reference to the filter, so the filter must live until the parse is over.
    MenuReader(const ItemFilter& keep, std::size_t limit) : keep_(keep), limit_(limit) {}

    bool null() { return value(Event::null); }
    bool boolean(bool) { return value(Event::boolean); }
    // nlohmann's reader sends integers without a minus sign to number_unsigned, so this event
    // means one written with a minus. Integers too large for 64 bits arrive as number_float.
    bool number_integer(std::int64_t) { return value(Event::integer); }
    bool number_unsigned(std::uint64_t v) {
        unsigned_ = v;
        return value(Event::unsigned_integer);
    }
    bool number_float(double, const std::string&) { return value(Event::number); }
    bool string(std::string& text) {
        // Points at the parser's own buffer, good only during this event. The handlers move the
        // text out at once, and look at it only when the event is a string.
        text_ = &text;
        return value(Event::string);
    }
    bool binary(nlohmann::json::binary_t&) { return false; }
    // The order matters: value() must see the depth the container stands at, and only then does
    // enter() go one level down. A refusal by enter() sets no message, which is why result() falls
    // back to "nested too deep".
    bool start_object(std::size_t) { return value(Event::object) && depth_.enter(); }
    bool start_array(std::size_t) { return value(Event::array) && depth_.enter(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        // Names count at two depths only: 1, the members of the answer, and 3, the fields of an
        // open item. The list itself is depth 2, and names deeper down belong to values that are
        // ignored.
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
        // Comes first because a stopped read leaves the members half filled. Broken text late in
        // the answer therefore wins over a wrong type noted earlier.
        if (!completed) return make_error(fatal_.value_or("nested too deep"));
        // An array of more than four has already stopped the read, so only the short ones are left
        // to refuse here.
        if (!root_object_ && root_index_ < 4) return make_error(wrong_length(root_index_, "MenuResponse", 4));
        // In the object form only "codeId" is required; without the others the answer has no
        // items, no default and revision 0.
        if (root_object_ && !code_id_.present) return make_error("missing field `codeId`");
        for (const Member* m : {&items_, &default_id_, &revision_, &code_id_}) {
            // The first error in this fixed order is reported, whatever the order in the text.
            if (m->error) return make_error(*m->error);
        }
        // Moves the collected values out, so result() is good for one call.
        return MenuResponse{std::move(kept_), std::move(default_value_), revision_value_, std::move(code_value_)};
    }

private:
    enum class Event { null, boolean, integer, unsigned_integer, number, string, array, object };
    // The order after `other` is that of the array form: value() turns place 0 into 1, `items`,
    // and place 3 into 4, `code_id`.
    enum class Slot { other, items, default_id, revision, code_id };
    // The values are indexes into remote_item_fields, `seen_` and `field_error_`; `other_field` is
    // one past the last and must not be used as an index.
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
        // Returning false stops the parse, so it is kept for a root of the wrong shape. Errors
        // inside a member are only noted, since a later member of the same name may still replace
        // it.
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
                        fatal_ = wrong_length(5, "MenuResponse", 4);
                        return false;
                    }
                    slot_ = static_cast<Slot>(root_index_ + 1);
                    ++root_index_;
                }
                // A slot is spent on one value and then falls back to `other`.
                member_value(std::exchange(slot_, Slot::other), e);
                return true;
            case 2:
                // Once the list has an error its later items are not opened, so the first error
                // stays, unless "items" comes again and clears it.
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
        // Overwrites what an earlier occurrence left, error included. With "revision" given as "x"
        // and then as 7, the error is dropped and 7 stands.
        const auto fail_unless = [e](Member& m, bool ok, std::string_view expected) {
            m = Member{true, std::nullopt};
            if (!ok) m.error = wrong_type(e, expected);
            return ok;
        };
        switch (slot) {
            case Slot::items:
                // Items kept from an earlier "items" go, even when the new value is not a list.
                kept_.clear();
                items_open_ = fail_unless(items_, e == Event::array, "a sequence");
                break;
            case Slot::default_id:
                default_value_.reset();
                if (fail_unless(default_id_, e == Event::null || e == Event::string, "a string") && e == Event::string) {
                    default_value_ = std::move(*text_);
                }
                break;
            case Slot::revision:
                revision_value_ = 0;
                if (e == Event::integer) {
                    // Given its own message, because the type is an integer and only the sign is
                    // wrong.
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

    // Clears what the previous item left, so no field, error or count carries over into this one.
    void item_begins(Event e) {
        if (e != Event::object && e != Event::array) {
            items_.error = wrong_type(e, "struct RemoteItem");
            return;
        }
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
                items_.error = wrong_length(item_index_ + 1, "RemoteItem", remote_item_fields.size());
                return;
            }
            field = static_cast<Field>(item_index_++);
        }
        if (field == other_field) return;
        seen_[field] = true;
        // As with the members of the answer, a repeated name is judged by its last value. A
        // container as value is noted as a wrong type here, and its contents, one level deeper,
        // are passed over.
        field_error_[field].reset();
        std::string* targets[] = {&item_.id, &item_.title, &item_.url, &item_.color};
        // Handled before the table of targets is used, which has only the four required strings.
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

    void item_ends() {
        item_open_ = false;
        // An array with too many elements has already set the error while the item was open.
        if (items_.error) return;
        for (std::size_t i = 0; i < remote_item_fields.size(); ++i) {
            if (field_error_[i]) {
                items_.error = field_error_[i];
                return;
            }
            if (seen_[i]) continue;
            // `seen_` tells an absent field from an empty string, which is accepted.
            if (item_object_ && remote_item_fields[i].absent_fails) {
                items_.error = "missing field `" + std::string(remote_item_fields[i].name) + "`";
                return;
            }
            if (!item_object_ && remote_item_fields[i].array_required) {
                items_.error = wrong_length(item_index_, "RemoteItem", remote_item_fields.size());
                return;
            }
        }
        // Reached by well-formed items only, so a malformed item fails the list even when the
        // limit is reached or the filter would refuse it. Refused items do not count towards the
        // limit, and a full list no longer asks the filter.
        if (kept_.size() < limit_ && keep_(item_)) kept_.push_back(std::move(item_));
    }

    bool close() {
        // Leaves first, so the depth below is that of the parent. For {"items":[{"id":"a"}]} the
        // inner brace comes back to 2 and ends the item, and the bracket comes back to 1 and
        // closes the list.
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
    // The one item held while it is read; moved into `kept_` if it passes, and made anew when the
    // next one begins.
    RemoteItem item_;
    std::array<bool, 5> seen_{};
    std::array<std::optional<std::string>, 5> field_error_{};

    // The payload of the event being handled.
    std::string* text_ = nullptr;
    std::uint64_t unsigned_ = 0;
};

}  // namespace

// The tree lives only during this call; the readers copy what they take, so the result does not
// depend on it or on `bytes`.
Result<StoreData> read_store_data(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return std::move(value).take_error();
    if (value->kind != Kind::object && value->kind != Kind::array) return invalid_type(*value, "struct StoreData");
    return read_store_value(*value);
}

Result<MenuResponse> read_menu_response(std::string_view text, const ItemFilter& keep, std::size_t limit) {
    // nlohmann's reader would skip a byte order mark; an answer with one is no JSON value.
    if (text.starts_with("\xEF\xBB\xBF")) return make_error("a byte order mark before the value");
    MenuReader reader(keep, limit);
    // The parse is strict by default: text after the value is a parse error, not ignored.
    const bool completed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    return reader.result(completed);
}

#undef TRY_ASSIGN

}  // namespace tessaline
