#include "service/background_sync.hpp"

#include "app/app.hpp"

namespace tessaline {

void spawn_background_sync(App& app) {
    app.runtime.spawn([&app]() -> boost::asio::awaitable<void> {
        // The menu synchronisation itself arrives with the service client.
        app.sync_running.store(false);
        co_return;
    });
}

}  // namespace tessaline
