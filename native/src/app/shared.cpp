/*
 * Moves the store record between memory and its file, and holds the helpers for a poisoned state
 * lock and for the clock. A save runs in a fixed order: folder, encoding, synced temporary file,
 * rename, folder sync. A failure before the rename leaves the previous store file as it was.
 */
#include "app/shared.hpp"

#include <system_error>

#include "base/file_io.hpp"

namespace tessaline {

Result<SharedHold> map_state_lock_error(SharedHold hold) {
    if (hold.poisoned()) {
        hold.unlock();
        return state_unavailable_error();
    }
    return hold;
}

StoreData load_store(const std::filesystem::path& store_path) {
    auto bytes = read_regular_file(store_path, store_size_limit);
    if (!bytes) return StoreData{};
    auto store = read_store_data(*bytes);
    if (!store) return StoreData{};
    return std::move(store).value();
}

std::filesystem::path store_temp_path(const std::filesystem::path& store_path) {
    std::filesystem::path temp = store_path;
    // Swaps the last extension for the given one and supplies the dot itself, so the temporary
    // file stays in the store's folder, where a rename can replace the store.
    temp.replace_extension("json.tmp");
    return temp;
}

Result<void> save_store_file(const std::filesystem::path& store_path, const StoreData& store) {
    const std::filesystem::path parent = store_path.parent_path();
    if (parent.empty()) return make_error(store_folder_invalid_text);

    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return make_error(error_text(ec));

    const std::filesystem::path temp = store_temp_path(store_path);
    // Encoding comes before the first file write, so a record that cannot be encoded leaves the
    // temporary file untouched as well.
    auto bytes = write_store_data(store);
    if (!bytes) return std::move(bytes).take_error();

    if (auto written = write_private_file_synced(temp, *bytes); !written) return written;

    if (auto replaced = replace_file(temp, store_path); !replaced) return replaced;
    // The rename itself reaches the disk too: a first start's identity must not be lost.
    sync_folder(parent);
    return success();
}

std::int64_t now_ms_at(std::chrono::system_clock::time_point when) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Clamps a clock set before 1970 to 0, so callers never see a negative time.
    return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

std::int64_t now_ms() { return now_ms_at(std::chrono::system_clock::now()); }

}  // namespace tessaline
