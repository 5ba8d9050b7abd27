#include "startup/startup.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/bubble_input.hpp"
#include "app/layout.hpp"
#include "app/session_entry.hpp"
#include "app/windows.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "broadcast/connection_task.hpp"
#include "net/uuid.hpp"
#include "service/background_sync.hpp"
#include "window_labels.hpp"

namespace tessaline {

std::string default_device_name(const std::string& device_id) {
    return "教室 " + std::string(utf8::prefix(device_id, 6));
}

namespace {

// The keyring may wait on the user (an unlock prompt) for minutes: the stored cookie is read on
// a blocking thread while the bubble is already up. Then the menu synchronises, or without a
// cookie the panel opens for the code.
void spawn_session_read(App& app) {
    app.runtime.spawn([&app]() -> boost::asio::awaitable<void> {
        auto read = [&secrets = app.services.secrets] { return Result<std::string>(read_session(secrets)); };
        auto stored = co_await app.runtime.run_blocking(std::move(read));
        const std::string cookie = stored ? std::move(stored).value() : std::string();
        if (cookie.empty()) {
            // Signed out from the start: the panel is the state to be in, not a widening (which
            // would remember the bubble's place).
            {
                auto hold = app.shared.lock();
                if (!hold.poisoned()) hold->expanded = true;
            }
            if (auto shown = apply_main_layout(app, true); !shown) {
                std::fprintf(stderr, "the sign-in panel at start: %s\n", shown.error().c_str());
            }
            co_return;
        }
        {
            auto hold = app.shared.lock();
            // A code entered meanwhile brought a cookie of its own, the newer one.
            if (hold.poisoned() || !hold->session.empty()) co_return;
            hold->session = cookie;
        }
        spawn_startup_sync(app);
    });
}

}  // namespace

Result<void> setup_app(App& app, const std::filesystem::path& data_dir) {
    SharedState initial;
    initial.storePath = data_dir / store_file_name;
    initial.store = load_store(initial.storePath);
    if (initial.store.deviceId.empty()) {
        auto id = net::new_uuid_v4_text();
        if (!id) return std::move(id).take_error();
        initial.store.deviceId = std::move(id).value();
    }
    if (initial.store.deviceName.empty()) initial.store.deviceName = default_device_name(initial.store.deviceId);

    SaveTicket saving;
    {
        auto hold = app.shared.lock();
        *hold = std::move(initial);
        saving = app.store_saver.queue(*hold);
    }
    // A store that cannot be written fails the start before any window shows: the one write the
    // start waits for.
    if (auto saved = saving->wait(); !saved) return saved;

    if (auto built = create_broadcast_window(app); !built) return built;
    broadcast::spawn_broadcast_task(app);

    // The bubble on screen.
    auto main = app.shell.get_window(main_label);
    if (!main) return make_error(main_window_missing_text);
    auto monitor = main->current_monitor();
    if (!monitor) return std::move(monitor).take_error();
    if (!monitor->has_value()) return make_error(no_monitor_text);
    std::optional<SavedPosition> saved;
    {
        auto hold = app.shared.lock();
        if (!hold.poisoned()) saved = hold->store.position;
    }
    const auto position = startup_position(logical_work_area(**monitor), saved);
    if (auto r = main->set_position(position); !r) return r;
    if (auto r = main->set_always_on_top(true); !r) return r;
    if (auto r = main->show(); !r) return r;
    pin_topmost(app, *main);

    if (app.services.native != nullptr) {
        try {
            std::thread([&app] { bubble_input_loop(app, *app.services.native); }).detach();
        } catch (const std::system_error& e) {
            return make_error(std::string("failed to spawn thread: ") + e.what());
        }
    }

    spawn_session_read(app);
    spawn_periodic_sync(app);
    return success();
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
    (void)apply_main_layout(app, true);
}

}  // namespace tessaline
