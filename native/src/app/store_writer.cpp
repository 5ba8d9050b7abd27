/*
 * Builds the JSON text of the whole store in memory, with nested records going through their own
 * functions into the one json::Writer. Keys come out in the fixed order of the calls. The first
 * record that cannot be written ends the work with its error, so the caller gets either the
 * complete text or no text.
 */
#include "app/records.hpp"

#include "base/json_writer.hpp"
#include "base/native_path.hpp"

namespace tessaline {

void write_remote_item(json::Writer& out, const RemoteItem& item) {
    out.begin_object();
    out.key("id").string(item.id);
    out.key("title").string(item.title);
    out.key("url").string(item.url);
    out.key("color").string(item.color);
    out.key("icon").string_or_null(item.icon);
    out.end_object();
}

Result<void> write_local_item(json::Writer& out, const LocalItem& item) {
    const auto path = path_to_utf8(item.path);
    // Checked before the object is begun; one path that does not convert fails the whole store,
    // not just this item.
    if (!path) return make_error(invalid_path_text);
    out.begin_object();
    out.key("id").string(item.id);
    out.key("title").string(item.title);
    out.key("path").string(*path);
    out.end_object();
    return success();
}

Result<void> write_saved_position(json::Writer& out, const SavedPosition& position) {
    out.begin_object();
    if (auto r = out.key("x").number(position.x); !r) return r;
    if (auto r = out.key("y").number(position.y); !r) return r;
    out.end_object();
    return success();
}

Result<std::string> write_store_data(const StoreData& store) {
    json::Writer out(128);
    out.begin_object();
    out.key("deviceId").string(store.deviceId);
    out.key("deviceName").string(store.deviceName);
    out.key("menu").begin_array();
    for (const auto& item : store.menu) write_remote_item(out, item);
    out.end_array();
    out.key("localByCode").begin_object();
    // A code whose list is empty is still written, as an empty array.
    for (const auto& [code, items] : store.localByCode) {
        out.key(code).begin_array();
        for (const auto& item : items) {
            if (auto r = write_local_item(out, item); !r) return std::move(r).take_error();
        }
        out.end_array();
    }
    out.end_object();
    out.key("codeId").string(store.codeId);
    out.key("revision").unsigned_integer(store.revision);
    out.key("defaultId").string_or_null(store.defaultId);
    out.key("lastValidated").integer(store.lastValidated);
    // The key is written in both cases; without a stored position its value is null.
    out.key("position");
    if (store.position) {
        if (auto r = write_saved_position(out, *store.position); !r) return std::move(r).take_error();
    } else {
        out.null();
    }
    out.key("autoStart").boolean(store.autoStart);
    out.end_object();
    return out.take();
}

}  // namespace tessaline
