#pragma once

namespace tessaline {

class App;

// The one-shot menu synchronisation started by a bubble click, the radial menu or opening
// the panel; it clears `sync_running` when it ends.
void spawn_background_sync(App& app);

}  // namespace tessaline
