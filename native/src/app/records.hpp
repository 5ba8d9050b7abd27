#pragma once

// The program's own records and their one JSON form (store file, view model, menu answer): the
// writer (store_writer.cpp) and the store's reader (store_reader.cpp). The menu answer's reader
// belongs to the menu synchronisation (service/menu_answer.hpp).

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "base/result.hpp"

namespace tessaline {

struct RemoteItem {
    std::string id;
    std::string title;
    std::string url;
    std::string color;
    std::optional<std::string> icon;

    bool operator==(const RemoteItem&) const = default;
};

struct LocalItem {
    std::string id;
    std::string title;
    std::filesystem::path path;

    bool operator==(const LocalItem&) const = default;
};

struct SavedPosition {
    double x = 0.0;
    double y = 0.0;

    bool operator==(const SavedPosition&) const = default;
};

struct StoreData {
    std::string deviceId;
    std::string deviceName;
    std::vector<RemoteItem> menu;
    std::map<std::string, std::vector<LocalItem>> localByCode;
    std::string codeId;
    std::uint64_t revision = 0;
    std::optional<std::string> defaultId;
    std::int64_t lastValidated = 0;
    std::optional<SavedPosition> position;
    bool autoStart = false;

    bool operator==(const StoreData&) const = default;
};

struct MenuResponse {
    std::vector<RemoteItem> items;
    std::optional<std::string> defaultId;
    std::uint64_t revision = 0;
    std::string codeId;

    bool operator==(const MenuResponse&) const = default;
};

inline constexpr const char* invalid_path_text = "path contains invalid UTF-8 characters";

// Writers append to `out`. A local item's path that is not UTF-8 fails a write, and so does a
// position that is not finite (json::non_finite_text).
[[nodiscard]] Result<std::string> write_store_data(const StoreData& store);
void write_remote_item(json::Writer& out, const RemoteItem& item);
[[nodiscard]] Result<void> write_local_item(json::Writer& out, const LocalItem& item);
[[nodiscard]] Result<void> write_saved_position(json::Writer& out, const SavedPosition& position);

// The error text is for tests and diagnostics only; no caller shows it.
[[nodiscard]] Result<StoreData> read_store_data(std::string_view bytes);

// A member of a record's JSON form, for the readers; a record's members come in declared order,
// which is also the order of its array form.
struct RecordField {
    std::string_view name;
    bool absent_fails;    // a missing member fails the read
    bool array_required;  // must be present when the record comes as an array
};
inline constexpr std::array<RecordField, 5> remote_item_fields{{
    {"id", true, true}, {"title", true, true}, {"url", true, true}, {"color", true, true}, {"icon", false, false}}};

}  // namespace tessaline
