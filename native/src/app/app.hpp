#pragma once

// The application handle every command, task and thread reaches the state and the shell by.

#include <atomic>
#include <string>

#include "app/autostart.hpp"
#include "app/native_windows.hpp"
#include "app/platform_services.hpp"
#include "app/session_entry.hpp"
#include "app/shared.hpp"
#include "base/runtime.hpp"
#include "broadcast/service.hpp"
#include "service/api.hpp"
#include "shell/shell.hpp"

namespace tessaline {

struct PlatformServices {
    SecretStore& secrets;
    AutoStart& autostart;
    UrlOpener& opener;
    FileDialog& dialog;
    // Direct calls on native window handles; none on Linux, where the shell keeps windows on
    // top and the page handles the bubble's input.
    NativeWindows* native = nullptr;
};

class App {
public:
    App(shell::Shell& shell, PlatformServices services, service::ServiceApi& api, Runtime& runtime,
        std::string base_url)
        : shell(shell), services(services), api(api), runtime(runtime), base_url(std::move(base_url)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    shell::Shell& shell;
    PlatformServices services;
    service::ServiceApi& api;
    Runtime& runtime;
    // The service's base URL: "https://host" (a port only in test builds).
    const std::string base_url;

    Shared shared;
    broadcast::Service broadcast;
    // Lets only one one-shot menu synchronisation run at a time.
    std::atomic<bool> sync_running{false};
};

}  // namespace tessaline
