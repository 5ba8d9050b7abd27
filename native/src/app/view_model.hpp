#pragma once

// The view model's records, and the events that carry it: what the application handle holds.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/records.hpp"

namespace tessaline {

struct LocalView {
    std::string id;
    std::string title;
    // The whole stored path as text; ill-formed parts become U+FFFD.
    std::string filename;
    bool operator==(const LocalView&) const = default;
};

struct FrontState {
    bool authenticated = false;
    bool offline = false;
    std::vector<RemoteItem> items;
    std::vector<LocalView> local;
    std::int64_t lastValidated = 0;
    bool autoStart = false;
    std::optional<std::string> defaultId;
    bool expanded = false;
    bool radialOpen = false;
    std::optional<std::string> viewerItemId;
    bool viewerVisible = false;
    bool operator==(const FrontState&) const = default;
};

inline constexpr const char* state_changed_event = "state-changed";

// The "state-changed" events of one application: changes announced by emit_state are sent as
// one event per turn of the main loop, like the broadcast window's wake-ups, with the view model
// last built when nothing has changed since (the answer of the command that made the change).
class StateEvents {
public:
    // Guards the last view model built and the count of changes it was built at.
    std::mutex mutex;
    std::optional<FrontState> last_built;
    std::uint64_t last_built_at = 0;
    std::atomic<std::uint64_t> changes{1};
    // Set while an event is posted to the main thread and has not begun.
    std::atomic<bool> posted{false};
};

}  // namespace tessaline
