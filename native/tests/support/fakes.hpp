#pragma once

// An application over the fake shell and the fakes of the platform services.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/runtime.hpp"
#include "broadcast/service.hpp"
#include "platform/fake/autostart.hpp"
#include "platform/fake/file_dialog.hpp"
#include "platform/fake/native_windows.hpp"
#include "platform/fake/secret_store.hpp"
#include "platform/fake/url_opener.hpp"
#include "service/api.hpp"
#include "service/background_sync.hpp"
#include "shell/fake/fake_shell.hpp"
#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "window_labels.hpp"

namespace tessaline::shell {
inline void PrintTo(const LogicalPosition& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const LogicalSize& s, std::ostream* os) { *os << s.width << " x " << s.height; }
}  // namespace tessaline::shell

namespace tessaline {
inline void PrintTo(const SavedPosition& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace tessaline

namespace tessaline::test {

// Answers requests from a script: a function of the request, with a log of what was asked.
class FakeServiceApi final : public service::ServiceApi {
public:
    using Script = std::function<service::ApiResult(const service::ApiRequest&)>;

    boost::asio::awaitable<service::ApiResult> request(service::ApiRequest request) override {
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            script = script_;
        }
        if (!script) co_return service::ApiError{std::nullopt, "no route to host"};
        co_return script(request);
    }
    void answer(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    std::vector<service::ApiRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    Script script_;
    std::vector<service::ApiRequest> requests_;
};

// An application over the fake shell with the window "main" and a store in a sandbox.
struct AppFixture {
    explicit AppFixture(std::string base_url = "https://service.test")
        : runtime(1),
          app(shell, PlatformServices{secrets, autostart, opener, dialog},
              ServiceLinks{api, broadcast_state, spawn_background_sync}, runtime, std::move(base_url)) {
        shell::WindowOptions main;
        main.label = main_label;
        main.url = shell::PageUrl::app_page("index.html");
        main.inner_size = shell::LogicalSize{74, 74};
        main.visible = false;
        shell.add_window(main);
        app.shared.lock()->storePath = store_path();
    }
    ~AppFixture() { runtime.stop(); }

    [[nodiscard]] std::filesystem::path store_path() const { return sandbox.path() / "data" / "desktop.json"; }
    // The store on the disk once every queued copy is written.
    [[nodiscard]] StoreData saved_store() {
        app.store_saver.flush();
        return load_store(store_path());
    }
    [[nodiscard]] std::shared_ptr<shell::fake::FakeWindow> main() { return shell.window(main_label); }
    void place_main(double x, double y, double w = 74, double h = 74) {
        auto st = main()->state();
        st.position = {x, y};
        st.size = {w, h};
        main()->set_state(st);
    }
    void set_flags(bool authenticated, bool expanded, bool radial) {
        auto hold = app.shared.lock();
        hold->authenticated = authenticated;
        hold->expanded = expanded;
        hold->radialOpen = radial;
    }
    // Makes the next holder of the state lock learn that it is poisoned.
    void poison() {
        try {
            auto hold = app.shared.lock();
            throw std::runtime_error("poison");
        } catch (const std::runtime_error&) {
        }
    }
    // The "state-changed" events sent once the main thread has run what was posted to it.
    [[nodiscard]] int state_events() {
        shell.run_posted();
        int n = 0;
        for (const auto& e : shell.events()) n += e.name == "state-changed" ? 1 : 0;
        return n;
    }

    Sandbox sandbox;
    shell::fake::FakeShell shell;
    platform::fake::FakeSecretStore secrets;
    platform::fake::FakeAutoStart autostart;
    platform::fake::FakeOpener opener;
    platform::fake::FakeFileDialog dialog;
    FakeServiceApi api;
    broadcast::Service broadcast_state;
    Runtime runtime;
    App app;
};

}  // namespace tessaline::test

namespace tessaline::test {

// Records the one answer of a call; waits for answers given from another thread.
class RecordingResponder final : public shell::Responder {
public:
    void resolve(std::string json_text) override { set(true, std::move(json_text)); }
    void reject(std::string text) override { set(false, std::move(text)); }

    struct Answer {
        bool ok = false;
        std::string text;
        int count = 0;
    };
    Answer wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [this] { return answer_.count > 0; });
        return answer_;
    }
    Answer peek() {
        std::lock_guard lock(mutex_);
        return answer_;
    }

private:
    void set(bool ok, std::string text) {
        std::lock_guard lock(mutex_);
        if (answer_.count++ == 0) {
            answer_.ok = ok;
            answer_.text = std::move(text);
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    Answer answer_;
};

}  // namespace tessaline::test

#include <future>

namespace tessaline::test {

// Runs a coroutine on the application's runtime and waits for its result.
template <class T>
T await_on(Runtime& runtime, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    boost::asio::co_spawn(
        runtime.executor(),
        [promise, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            promise->set_value(co_await std::move(task));
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    return answer.get();
}

}  // namespace tessaline::test

#include <thread>

namespace tessaline::test {

// Polls until the condition holds; fails the test after the limit.
template <class F>
void wait_until(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "condition not reached in time";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tessaline::test
