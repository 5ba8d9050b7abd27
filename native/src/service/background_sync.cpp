/*
 * Runs the menu synchronisation with nobody waiting for it: once at start-up, repeatedly on a
 * timer, and on demand. The work is sync_menu's; its result is dropped here, except that a failed
 * start-up run opens the panel. The tasks hold App by reference, so it must outlive them.
 */
#include "service/background_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/layout.hpp"
#include "base/report.hpp"
#include "base/runtime.hpp"
#include "service/menu_sync.hpp"

namespace tessaline {

void spawn_startup_sync(App& app) {
    app.runtime.spawn([&app]() -> boost::asio::awaitable<void> {
        const auto result = co_await sync_menu(app);
        if (!result) (void)apply_main_layout(app, true);
    });
}

namespace {

// The timer is set again only after a round has ended, so rounds of this loop cannot overlap: with
// 300 s, a synchronisation of 10 s puts the next start 310 s after the last.
boost::asio::awaitable<void> periodic_sync(App& app, std::chrono::milliseconds interval) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
        timer.expires_after(interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
        bool signed_in = false;
        {
            // The lock lives in this block alone, so it is released before the wait on the
            // service; sync_menu takes it again itself.
            auto hold = app.shared.lock();
            if (hold.poisoned()) continue;
            signed_in = !hold->session.empty();
        }
        if (!signed_in) continue;
        // One synchronisation that throws ends only itself: the next comes at its time.
        try {
            (void)co_await sync_menu(app);
        } catch (...) {
            report_current_exception("the periodic menu synchronisation");
        }
    }
}

void start_periodic_sync(App& app, std::chrono::milliseconds interval) {
    // Should anything still end the task, it starts again, as the broadcast task does.
    boost::asio::co_spawn(app.runtime.context(), periodic_sync(app, interval),
                          [&app, interval](const std::exception_ptr& failure) {
                              // A null pointer marks an end without an exception, which starts
                              // nothing anew.
                              if (!failure) return;
                              report_exception("the periodic menu synchronisation's end", failure);
                              start_periodic_sync(app, interval);
                          });
}

}  // namespace

void spawn_periodic_sync(App& app, std::chrono::milliseconds interval) { start_periodic_sync(app, interval); }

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
