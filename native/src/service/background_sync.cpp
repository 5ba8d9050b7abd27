#include "service/background_sync.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/layout.hpp"
#include "base/runtime.hpp"
#include "service/menu_sync.hpp"

namespace tessaline {

void spawn_startup_sync(App& app) {
    app.runtime.spawn([&app]() -> boost::asio::awaitable<void> {
        const auto result = co_await sync_menu(app);
        if (!result) (void)apply_main_layout(app, true);
    });
}

void spawn_periodic_sync(App& app, std::chrono::milliseconds interval) {
    app.runtime.spawn([&app, interval]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (true) {
            timer.expires_after(interval);
            co_await timer.async_wait(boost::asio::use_awaitable);
            bool signed_in = false;
            {
                auto hold = app.shared.lock();
                if (hold.poisoned()) continue;
                signed_in = !hold->session.empty();
            }
            if (signed_in) (void)co_await sync_menu(app);
        }
    });
}

void spawn_background_sync(App& app) {
    app.runtime.spawn([&app]() -> boost::asio::awaitable<void> {
        // The flag clears however the synchronisation ends.
        struct Clear {
            App& app;
            ~Clear() { app.sync_running.store(false); }
        } clear{app};
        (void)co_await sync_menu(app);
    });
}

}  // namespace tessaline
