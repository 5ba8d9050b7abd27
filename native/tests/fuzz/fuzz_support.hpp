#pragma once

// What the fuzz targets share: a check that stops the run with a message, and an
// application over the fake shell with platform services that do nothing.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "base/runtime.hpp"
#include "broadcast/service.hpp"
#include "service/api.hpp"
#include "service/background_sync.hpp"
#include "shell/fake/fake_shell.hpp"

namespace tessaline::fuzz {

// A broken promise is a finding: libFuzzer keeps the input that led to the abort.
inline void check(bool holds, const char* what, std::string_view detail = {}) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

class NoSecrets final : public SecretStore {
public:
    Result<void> write(const SessionEntry&, std::string_view) override { return success(); }
    Result<std::optional<std::string>> read(const SessionEntry&) override { return std::optional<std::string>{}; }
    Result<void> remove(const SessionEntry&) override { return success(); }
};

class NoAutoStart final : public AutoStart {
public:
    Result<void> enable() override { return success(); }
    Result<void> disable() override { return success(); }
};

class NoOpener final : public UrlOpener {
public:
    Result<void> open_url(const std::string&) override { return success(); }
};

class NoDialog final : public FileDialog {
public:
    Result<std::optional<std::string>> pick_html_file(const std::string&) override { return std::optional<std::string>{}; }
};

class NoService final : public service::ServiceApi {
public:
    boost::asio::awaitable<service::ApiResult> request(service::ApiRequest) override {
        co_return service::ApiError{std::nullopt, "offline"};
    }
};

// One application for the whole run: the state the targets drive, over the fake shell.
struct FuzzApp {
    FuzzApp()
        : runtime(1),
          app(shell, PlatformServices{secrets, autostart, opener, dialog},
              ServiceLinks{api, broadcast_state, spawn_background_sync}, runtime, "https://service.test") {}
    ~FuzzApp() { runtime.stop(); }

    shell::fake::FakeShell shell;
    NoSecrets secrets;
    NoAutoStart autostart;
    NoOpener opener;
    NoDialog dialog;
    NoService api;
    broadcast::Service broadcast_state;
    Runtime runtime;
    App app;
};

}  // namespace tessaline::fuzz
