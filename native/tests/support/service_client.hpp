#pragma once

// An application whose requests really go to a classroom service (the simulator) through the
// real request routine, over fake platform services.

#include <chrono>
#include <string>

#include "app/app.hpp"
#include "base/runtime.hpp"
#include "broadcast/service.hpp"
#include "service/api.hpp"
#include "service/background_sync.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/fakes.hpp"
#include "support/sandbox.hpp"

namespace tessaline::test {

// The classroom of the tests' account, and the device they run as.
inline constexpr const char* code_id = "class-7a";
inline constexpr const char* device_id = "6f1c2a9e-3b7d-4e0f-8a51-2d9c4b7e1f30";

// The broadcast status of a classroom whose channel is open.
inline const broadcast::BroadcastStatus online{"online", "教室已在线，可接收广播"};

// What a client stands on, made before it and gone after it: a folder and the fake shell.
struct ClientGround {
    Sandbox sandbox;
    shell::fake::FakeShell shell;
};

// The shell is the caller's and outlives the client. A test that waits for the request limit
// gives a shorter one.
struct ServiceClient {
    ServiceClient(shell::Shell& shell, const std::string& service_url, const std::string& base_url,
                  std::chrono::milliseconds request_limit = service::request_time_limit)
        : api(service_url, request_limit),
          runtime(2),
          app(shell, PlatformServices{secrets, autostart, opener, dialog},
              ServiceLinks{api, broadcast_state, spawn_background_sync}, runtime, base_url) {}
    // The tasks never end by themselves: the workers stop before the application goes.
    ~ServiceClient() { runtime.stop(); }
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    platform::fake::FakeSecretStore secrets;
    platform::fake::FakeAutoStart autostart;
    platform::fake::FakeOpener opener;
    platform::fake::FakeFileDialog dialog;
    service::HttpsServiceApi api;
    broadcast::Service broadcast_state;
    Runtime runtime;
    App app;
};

}  // namespace tessaline::test
