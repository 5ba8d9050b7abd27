#include "app/records.hpp"

#include "base/json_writer.hpp"
#include "base/native_path.hpp"

namespace tessaline {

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
    if (item.icon) json::write_string(out, *item.icon);
    else out += "null";
    out += '}';
}

Result<void> write_local_item(std::string& out, const LocalItem& item) {
    const auto path = path_to_utf8(item.path);
    if (!path) return make_error(invalid_path_text);
    out += '{';
    json::write_key(out, "id");
    json::write_string(out, item.id);
    out += ',';
    json::write_key(out, "title");
    json::write_string(out, item.title);
    out += ',';
    json::write_key(out, "path");
    json::write_string(out, *path);
    out += '}';
    return success();
}

Result<void> write_saved_position(std::string& out, const SavedPosition& position) {
    out += '{';
    json::write_key(out, "x");
    if (auto r = json::write_float(out, position.x); !r) return r;
    out += ',';
    json::write_key(out, "y");
    if (auto r = json::write_float(out, position.y); !r) return r;
    out += '}';
    return success();
}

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
    if (position) return write_saved_position(out, *position);
    out += "null";
    return success();
}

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

}  // namespace tessaline
