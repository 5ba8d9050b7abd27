#pragma once

// The one application state and its store file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/records.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"

namespace tessaline {

inline constexpr const char* state_unavailable_text = "应用状态不可用";
inline constexpr const char* device_state_unavailable_text = "状态不可用";
inline constexpr const char* store_folder_invalid_text = "缓存目录无效";
inline constexpr const char* store_file_name = "desktop.json";
// Far above any real store (24 menu items with their icons, 24 local items per account code);
// a larger file reads as unreadable rather than filling the memory.
inline constexpr std::size_t store_size_limit = 16 * 1024 * 1024;

struct SharedState {
    StoreData store;
    // The sign-in cookie as received ("name=value"); empty means signed out.
    std::string session;
    std::filesystem::path storePath;
    std::optional<std::string> viewerItemId;
    std::optional<std::string> viewerSource;
    std::optional<std::filesystem::path> localRoot;
    std::optional<std::filesystem::path> localEntry;
    bool authenticated = false;
    bool offline = false;
    bool expanded = false;
    bool radialOpen = false;
};

// Guards every field of SharedState. Never held across a window operation, a network
// wait, a credential-store call or together with the broadcast service's lock.
using Shared = Guarded<SharedState>;
using SharedHold = Shared::Hold;

// The common rule for a poisoned lock: "应用状态不可用".
[[nodiscard]] inline Result<SharedHold> lock_state(Shared& shared) { return shared.lock_or(state_unavailable_text); }
[[nodiscard]] inline Error state_unavailable_error() { return make_error(state_unavailable_text); }
// Releases a poisoned hold and gives the error; a sound hold passes through.
[[nodiscard]] Result<SharedHold> map_state_lock_error(SharedHold hold);

// Never fails: anything wrong with the file gives the default record. Only a regular file of at
// most store_size_limit bytes is read (a FIFO or a device in its place reads as unreadable).
[[nodiscard]] StoreData load_store(const std::filesystem::path& store_path);

// Writes the store now: desktop.json holds either the old or the new record, never a part, also
// after a power loss: the new content is on the disk before the rename. Owner-only (0600). The
// program calls it only on the store saver's thread (app/store_saver.hpp), never under the lock.
[[nodiscard]] Result<void> save_store_file(const std::filesystem::path& store_path, const StoreData& store);
[[nodiscard]] inline Result<void> save_store(const SharedState& state) {
    return save_store_file(state.storePath, state.store);
}

// The temporary file beside the store: "desktop.json.tmp".
[[nodiscard]] std::filesystem::path store_temp_path(const std::filesystem::path& store_path);

[[nodiscard]] std::int64_t now_ms_at(std::chrono::system_clock::time_point when);
// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::int64_t now_ms();

}  // namespace tessaline
