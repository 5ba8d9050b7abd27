#pragma once

// The tasks that keep the menu fresh without the user asking; their results are dropped
// ("state-changed" from the synchronisation tells the pages).

#include <chrono>

namespace tessaline {

class App;

inline constexpr std::chrono::seconds periodic_sync_interval{300};

// Start-up with a stored cookie: one synchronisation; on failure the panel opens.
void spawn_startup_sync(App& app);
// Every 300 s (after the synchronisation ends) when a cookie is stored, for the life of the process.
void spawn_periodic_sync(App& app, std::chrono::milliseconds interval = periodic_sync_interval);
// The one-shot synchronisation started by a bubble click, the radial menu or opening the
// panel; it clears `sync_running` when it ends.
void spawn_background_sync(App& app);

}  // namespace tessaline
