#pragma once

// Fakes of the platform services and an application over the fake shell.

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
#include "broadcast/service.hpp"
#include "service/api.hpp"
#include "service/background_sync.hpp"
#include "shell/fake/fake_shell.hpp"
#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace tessaline::shell {
inline void PrintTo(const LogicalPosition& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const LogicalSize& s, std::ostream* os) { *os << s.width << " x " << s.height; }
}  // namespace tessaline::shell

namespace tessaline {
inline void PrintTo(const SavedPosition& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace tessaline

namespace tessaline::test {

// Holds the callers of a fake until it opens: a dialog left open, an unlock prompt unanswered.
class Gate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    // Callers held now.
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    int waiting_ = 0;
};

class FakeSecretStore final : public SecretStore {
public:
    Result<void> write(const SessionEntry&, std::string_view secret) override {
        gate.pass();
        std::lock_guard lock(mutex);
        if (fail_write) return make_error(*fail_write);
        secret_ = std::string(secret);
        return success();
    }
    Result<std::optional<std::string>> read(const SessionEntry&) override {
        run_interleave();
        std::lock_guard lock(mutex);
        if (fail_read) return make_error(*fail_read);
        return secret_;
    }
    Result<void> remove(const SessionEntry&) override {
        gate.pass();
        run_interleave();
        std::lock_guard lock(mutex);
        ++removals;
        if (fail_remove) return make_error(*fail_remove);
        secret_.reset();
        return success();
    }
    std::optional<std::string> stored() {
        std::lock_guard lock(mutex);
        return secret_;
    }
    void store_raw(std::string bytes) {
        std::lock_guard lock(mutex);
        secret_ = std::move(bytes);
    }

    Gate gate;
    std::mutex mutex;
    std::optional<std::string> fail_write;
    std::optional<std::string> fail_read;
    std::optional<std::string> fail_remove;
    int removals = 0;
    // Runs once, just before the next read or removal: another task's work slipping in.
    std::function<void()> interleave;

private:
    void run_interleave() {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex);
            work.swap(interleave);
        }
        if (work) work();
    }

    std::optional<std::string> secret_;
};

class FakeAutoStart final : public AutoStart {
public:
    Result<void> enable() override {
        if (fail) return make_error(*fail);
        enabled = true;
        return success();
    }
    Result<void> disable() override {
        if (fail) return make_error(*fail);
        enabled = false;
        return success();
    }
    bool enabled = false;
    std::optional<std::string> fail;
};

class FakeOpener final : public UrlOpener {
public:
    Result<void> open_url(const std::string& url) override {
        if (fail) return make_error(*fail);
        opened.push_back(url);
        return success();
    }
    std::vector<std::string> opened;
    std::optional<std::string> fail;
};

class FakeFileDialog final : public FileDialog {
public:
    Result<std::optional<std::string>> pick_html_file() override {
        {
            std::lock_guard lock(mutex);
            ++opened;
        }
        gate.pass();
        std::lock_guard lock(mutex);
        return answer;
    }
    Gate gate;
    std::mutex mutex;
    int opened = 0;
    Result<std::optional<std::string>> answer = std::optional<std::string>{};
};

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
        main.label = "main";
        main.url = shell::PageUrl::app_page("index.html");
        main.inner_size = shell::LogicalSize{74, 74};
        main.visible = false;
        shell.add_window(main);
        app.shared.lock()->storePath = store_path();
    }
    ~AppFixture() { runtime.stop(); }

    [[nodiscard]] std::filesystem::path store_path() const { return sandbox.path() / "data" / "desktop.json"; }
    [[nodiscard]] StoreData saved_store() const { return load_store(store_path()); }
    [[nodiscard]] std::shared_ptr<shell::fake::FakeWindow> main() { return shell.window("main"); }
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
    [[nodiscard]] int state_events() const {
        int n = 0;
        for (const auto& e : shell.events()) n += e.name == "state-changed" ? 1 : 0;
        return n;
    }

    Sandbox sandbox;
    shell::fake::FakeShell shell;
    FakeSecretStore secrets;
    FakeAutoStart autostart;
    FakeOpener opener;
    FakeFileDialog dialog;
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
