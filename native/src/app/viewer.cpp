#include "app/viewer.hpp"

#include "app/app.hpp"
#include "app/front_state.hpp"

namespace tessaline {

void close_viewer(App& app) {
    if (auto viewer = app.shell.get_window("viewer")) (void)viewer->destroy();
    {
        auto hold = app.shared.lock();
        if (!hold.poisoned()) {
            hold->viewerItemId.reset();
            hold->viewerSource.reset();
            hold->localRoot.reset();
            hold->localEntry.reset();
        }
    }
    emit_state(app);
}

}  // namespace tessaline
