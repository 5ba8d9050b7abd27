#pragma once

// The one view model the pages receive, as command answers and as "state-changed".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/records.hpp"
#include "base/result.hpp"

namespace tessaline {

class App;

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

[[nodiscard]] std::vector<LocalView> collect_local_views(const std::vector<LocalItem>& items);
[[nodiscard]] std::string write_front_state(const FrontState& state);

[[nodiscard]] Result<FrontState> front_state(App& app);
// Builds the state and sends it to every window; every failure is ignored.
void emit_state(App& app);

}  // namespace tessaline
