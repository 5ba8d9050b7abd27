/*
 * Turns the bytes of a store file into a StoreData, in two stages: the JSON is parsed into a value
 * tree, then each record is read from that tree. For a record, collect matches members to a field
 * table and gives back pointers in table order, and the record's reader converts them by index.
 * Table order and the indices in the readers must therefore change together. The first error ends
 * the whole read, and no partly filled record is returned.
 */
#include "app/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/json_value.hpp"
#include "base/native_path.hpp"

namespace tessaline {

namespace {

using json::Value;
using Kind = Value::Kind;

Error invalid_type(const Value& v, std::string_view expected) {
    std::string text = "invalid type: ";
    text += json::kind_name(v.kind);
    text += ", expected ";
    text += expected;
    return make_error(std::move(text));
}

// Finds each field's value in an object or array form; nullptr where absent.
template <std::size_t N>
Result<std::array<const Value*, N>> collect(const Value& v, const std::array<RecordField, N>& fields,
                                            std::string_view record) {
    // These pointers borrow from v, so v must outlive the result. Slots start as nullptr, which
    // also serves as the "not seen yet" mark for the duplicate check.
    std::array<const Value*, N> found{};
    const std::string expected = "struct " + std::string(record);
    if (v.kind == Kind::object) {
        // A name that matches no field is passed over, so extra members do not fail the read.
        for (const auto& [name, member] : v.members) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].name != name) continue;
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
        // In an array only the position counts. A RemoteItem with four elements passes and leaves
        // the icon nullptr; for StoreData nine elements pass without autoStart, while eight fail
        // because position is required at index 8.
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

// Absent and null both give an empty optional, while an empty string stays a value. It takes a
// pointer so that callers can pass a slot from collect unchecked.
Result<std::optional<std::string>> read_optional_string(const Value* v) {
    if (v == nullptr || v->kind == Kind::null) return std::optional<std::string>{};
    if (v->kind != Kind::string) return invalid_type(*v, "a string");
    return std::optional<std::string>{v->text};
}

Result<bool> read_bool(const Value& v) {
    if (v.kind != Kind::boolean) return invalid_type(v, "a boolean");
    return v.boolean;
}

// Converts from the number's text rather than its double, which could not hold every 64-bit value
// exactly. from_chars reports a value out of range, and for an unsigned type it refuses a minus
// sign, so a revision of -1 fails; the end check refuses leftover text.
template <class Int>
Result<Int> read_integer(const Value& v, const char* expected) {
    if (v.kind != Kind::integer) return invalid_type(v, expected);
    Int out{};
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    const auto [end, ec] = std::from_chars(first, last, out);
    if (ec != std::errc{} || end != last) return make_error("invalid value: integer `" + v.text + "`, expected " + expected);
    return out;
}

// Whole numbers are accepted too, so a coordinate written as 10 reads as 10.0; a value that is not
// finite is refused.
Result<double> read_f64(const Value& v) {
    if ((v.kind != Kind::integer && v.kind != Kind::number) || !std::isfinite(v.number)) {
        return invalid_type(v, "f64");
    }
    return v.number;
}

Result<RemoteItem> read_remote_item(const Value& v) {
    auto found = collect(v, remote_item_fields, "RemoteItem");
    if (!found) return std::move(found).take_error();
    const auto& f = *found;
    RemoteItem item;
    // Same order as the first four entries of remote_item_fields. Those are required in both
    // forms, so their slots can be dereferenced without a check; only the icon's may be nullptr.
    std::string* targets[] = {&item.id, &item.title, &item.url, &item.color};
    for (std::size_t i = 0; i < 4; ++i) {
        auto s = read_string(*f[i]);
        if (!s) return std::move(s).take_error();
        *targets[i] = std::move(s).value();
    }
    auto icon = read_optional_string(f[4]);
    if (!icon) return std::move(icon).take_error();
    item.icon = std::move(icon).value();
    return item;
}

constexpr std::array<RecordField, 3> local_item_fields{{{"id", true, true}, {"title", true, true}, {"path", true, true}}};

// All three fields are required in both forms, so no slot is nullptr here. The parts follow the
// table's order, and the last becomes a native path.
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
    return LocalItem{std::move(parts[0]), std::move(parts[1]), path_from_utf8(parts[2])};
}

constexpr std::array<RecordField, 2> saved_position_fields{{{"x", true, true}, {"y", true, true}}};

Result<SavedPosition> read_saved_position(const Value& v) {
    auto found = collect(v, saved_position_fields, "SavedPosition");
    if (!found) return std::move(found).take_error();
    auto x = read_f64(*(*found)[0]);
    if (!x) return std::move(x).take_error();
    auto y = read_f64(*(*found)[1]);
    if (!y) return std::move(y).take_error();
    return SavedPosition{*x, *y};
}

// One bad element fails the whole list. reserve_cap limits the memory taken up front; both callers
// pass 0, so the vector grows only as elements are read successfully.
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

// Accepts the object form only, with the account code as key; an error in one code's list fails
// the whole map.
Result<std::map<std::string, std::vector<LocalItem>>> read_local_by_code(const Value& v) {
    if (v.kind != Kind::object) return invalid_type(v, "a map");
    std::map<std::string, std::vector<LocalItem>> out;
    for (const auto& [code, list] : v.members) {
        auto items = read_list<LocalItem>(list, read_local_item, 0);
        if (!items) return std::move(items).take_error();
        out[code] = std::move(items).value();  // a repeated code keeps its later list
    }
    return out;
}

// No field is required in the object form, so an empty object reads as a default StoreData. The
// array form must reach position, the last entry marked as required there.
constexpr std::array<RecordField, 10> store_fields{{{"deviceId", false, false},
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

// An absent member keeps the default set in StoreData, but a null is not the same as absent: a
// null deviceId fails as a wrong type. Only defaultId and position take null as no value.
Result<StoreData> read_store_value(const Value& v) {
    auto found = collect(v, store_fields, "StoreData");
    if (!found) return std::move(found).take_error();
    const auto& f = *found;
    StoreData s;
    if (f[0]) TRY_ASSIGN(s.deviceId, read_string(*f[0]));
    if (f[1]) TRY_ASSIGN(s.deviceName, read_string(*f[1]));
    if (f[2]) TRY_ASSIGN(s.menu, read_list<RemoteItem>(*f[2], read_remote_item, 0));
    if (f[3]) TRY_ASSIGN(s.localByCode, read_local_by_code(*f[3]));
    if (f[4]) TRY_ASSIGN(s.codeId, read_string(*f[4]));
    if (f[5]) TRY_ASSIGN(s.revision, read_integer<std::uint64_t>(*f[5], "u64"));
    // Needs no check of its own, as the reader handles nullptr.
    TRY_ASSIGN(s.defaultId, read_optional_string(f[6]));
    if (f[7]) TRY_ASSIGN(s.lastValidated, read_integer<std::int64_t>(*f[7], "i64"));
    if (f[8] && f[8]->kind != Kind::null) TRY_ASSIGN(s.position, read_saved_position(*f[8]));
    if (f[9]) TRY_ASSIGN(s.autoStart, read_bool(*f[9]));
    return s;
}

}  // namespace

// The parsed tree must live until the record is built, because the field pointers lead into it;
// the returned record holds its own copies of the strings.
Result<StoreData> read_store_data(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return std::move(value).take_error();
    if (value->kind != Kind::object && value->kind != Kind::array) return invalid_type(*value, "struct StoreData");
    return read_store_value(*value);
}

#undef TRY_ASSIGN

}  // namespace tessaline
