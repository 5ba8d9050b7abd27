// The menu answer's reader: any body read without a crash and within its nesting limit; and
// what the streaming reader gives is what reading the whole parsed value and then keeping the
// first 24 valid items gives (a plain reference reader below, for documents that are small).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/records.hpp"
#include "base/json_document.hpp"
#include "fuzz/fuzz_support.hpp"
#include "service/menu_answer.hpp"
#include "service/menu_sync.hpp"
#include "support/json.hpp"

namespace {

using tessaline::MenuResponse;
using tessaline::RemoteItem;
using Tree = nlohmann::json;

// Absent and null both read as nothing. A value of another type also gives nothing but sets `ok`
// to false, which is how the caller tells a missing field from a wrong one. `ok` is not set to
// true here, so the caller does that first.
std::optional<std::string> optional_string(const Tree* v, bool& ok) {
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) ok = false;
    return v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::optional<RemoteItem> reference_item(const Tree& v) {
    // Pointers into `v`, in the order of `names`; a field that is not there stays null.
    const Tree* f[5] = {};
    static const char* const names[] = {"id", "title", "url", "color", "icon"};
    if (v.is_object()) {
        for (int i = 0; i < 5; ++i) {
            const auto it = v.find(names[i]);
            if (it != v.end()) f[i] = &*it;
        }
        // The first four fields are required and only the icon, at index 4, may be missing. A key
        // whose value is null gets past this loop and fails the string check below.
        for (int i = 0; i < 4; ++i) {
            if (f[i] == nullptr) return std::nullopt;
        }
    } else if (v.is_array()) {
        // An array gives the same fields by position; with four elements f[4] stays null and the
        // item has no icon.
        if (v.size() < 4 || v.size() > 5) return std::nullopt;
        for (std::size_t i = 0; i < v.size(); ++i) f[i] = &v[i];
    } else {
        return std::nullopt;
    }
    RemoteItem item;
    std::string* targets[] = {&item.id, &item.title, &item.url, &item.color};
    for (int i = 0; i < 4; ++i) {
        if (!f[i]->is_string()) return std::nullopt;
        *targets[i] = f[i]->get<std::string>();
    }
    bool ok = true;
    item.icon = optional_string(f[4], ok);
    if (!ok) return std::nullopt;
    return item;
}

// The answer read from its whole parsed value, then its valid items cut to 24.
std::optional<MenuResponse> reference_menu(const Tree& v) {
    const Tree* f[4] = {};
    static const char* const names[] = {"items", "defaultId", "revision", "codeId"};
    if (v.is_object()) {
        for (int i = 0; i < 4; ++i) {
            const auto it = v.find(names[i]);
            if (it != v.end()) f[i] = &*it;
        }
        // Only codeId must be there in the object form; the other three may be left out. The array
        // form has no such freedom and needs exactly four elements.
        if (f[3] == nullptr) return std::nullopt;
    } else if (v.is_array()) {
        if (v.size() != 4) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i) f[i] = &v[i];
    } else {
        return std::nullopt;
    }
    MenuResponse menu;
    if (f[0] != nullptr) {
        if (!f[0]->is_array()) return std::nullopt;
        std::vector<RemoteItem> all;
        for (const auto& element : *f[0]) {
            auto item = reference_item(element);
            // An item of the wrong shape refuses the whole answer, even behind the 24th. An item
            // of the right shape that fails validation is merely dropped, further down.
            if (!item) return std::nullopt;
            all.push_back(std::move(*item));
        }
        for (auto& item : all) {
            // The cut counts kept items, not items seen: of 30 with three invalid among the first
            // 24, the 24 kept reach to the 27th.
            if (menu.items.size() == tessaline::max_menu_items) break;
            if (tessaline::validate_remote_item(item)) menu.items.push_back(std::move(item));
        }
    }
    bool ok = true;
    menu.defaultId = optional_string(f[1], ok);
    if (!ok) return std::nullopt;
    // A missing revision keeps the default, but a null one is refused, as are negative numbers and
    // fractions.
    if (f[2] != nullptr) {
        if (!f[2]->is_number_unsigned()) return std::nullopt;
        menu.revision = f[2]->get<std::uint64_t>();
    }
    if (!f[3]->is_string()) return std::nullopt;
    menu.codeId = f[3]->get<std::string>();
    return menu;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto streamed = read_menu_response(text, validate_remote_item, max_menu_items);
    const bool well_formed = json::well_formed(text);
    fuzz::check(!streamed.ok() || well_formed, "only a well-formed answer reads");

    // As the program reads it: the body as a document, then the answer from its text.
    const auto document = json::Document::parse(text);
    const auto read = read_menu_response(document.text(), validate_remote_item, max_menu_items);
    // For a body that is not well-formed this claims nothing.
    fuzz::check(!well_formed || read.ok() == streamed.ok(), "the document holds the body as it came");

    if (!well_formed) return 0;
    // The reference works on a tree, so it can only be asked once the body is known to parse.
    const auto reference = reference_menu(test::tree(document));
    fuzz::check(read.ok() == reference.has_value(), "streaming and whole reading agree on success",
                read.ok() ? "streamed ok" : read.error());
    if (reference) fuzz::check(*read == *reference, "streaming and whole reading give the same answer");
    return 0;
}
