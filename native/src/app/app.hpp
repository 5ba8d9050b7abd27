#pragma once

// The application handle every command, task and thread reaches the state and the shell by.
// The desktop core lies below the service client and the broadcast receiver: it names what it
// holds of theirs without including them, and what it starts of theirs is given to it.

#include <atomic>
#include <functional>
#include <string>

#include "app/shared.hpp"
#include "app/store_saver.hpp"
#include "app/view_model.hpp"
#include "platform/autostart.hpp"
#include "platform/file_dialog.hpp"
#include "platform/native_windows.hpp"
#include "platform/secret_store.hpp"
#include "platform/url_opener.hpp"
#include "shell/shell.hpp"

namespace tessaline {

class App;
// Held by reference: Asio's headers stay out of the many files that include this one.
class Runtime;

namespace service {
class ServiceApi;
}
namespace broadcast {
class Service;
}

struct PlatformServices {
    SecretStore& secrets;
    AutoStart& autostart;
    UrlOpener& opener;
    FileDialog& dialog;
    // Direct calls on native window handles; none on Linux, where the shell keeps windows on
    // top and the page handles the bubble's input.
    NativeWindows* native = nullptr;
};

// What the application reaches on the floors above its own, put together where it is made.
struct ServiceLinks {
    service::ServiceApi& api;
    // The broadcast receiver's state (its own lock), made beside the application.
    broadcast::Service& broadcast;
    // Starts the one-shot menu synchronisation that a gesture on the bubble asks for.
    std::function<void(App&)> start_background_sync;
};

class App {
public:
    App(shell::Shell& shell, PlatformServices services, ServiceLinks links, Runtime& runtime, std::string base_url)
        : shell(shell),
          services(services),
          api(links.api),
          broadcast(links.broadcast),
          start_background_sync(std::move(links.start_background_sync)),
          runtime(runtime),
          base_url(std::move(base_url)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    shell::Shell& shell;
    PlatformServices services;
    service::ServiceApi& api;
    broadcast::Service& broadcast;
    const std::function<void(App&)> start_background_sync;
    Runtime& runtime;
    // The service's base URL: "https://host" (a port only in test builds).
    const std::string base_url;

    Shared shared;
    // Writes desktop.json from the copies queued under the Shared lock.
    StoreSaver store_saver;
    // "state-changed", sent once per turn of the main loop.
    StateEvents state_events;
    // Lets only one one-shot menu synchronisation run at a time.
    std::atomic<bool> sync_running{false};
};

}  // namespace tessaline
