#pragma once

// An in-memory shell for tests: records every window operation, answers queries from
// state a test sets, and fails chosen operations with a chosen text.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tessaline::shell::fake {

class FakeShell;

class FakeWindow final : public Window {
public:
    FakeWindow(FakeShell& shell, WindowOptions options);

    const std::string& label() const override { return options_.label; }
    Result<PhysicalPosition> outer_position() override;
    Result<std::optional<Monitor>> current_monitor() override;
    Result<double> scale_factor() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<void> set_size(LogicalSize size) override;
    Result<void> set_position(LogicalPosition position) override;
    Result<LogicalPosition> move_for_drag(LogicalPosition asked) override;
    Result<void> set_always_on_top(bool on) override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> navigate(const std::string& url) override;
    Result<void> destroy() override;
    std::optional<std::uintptr_t> native_handle() const override;
    void pin_topmost() override;

    // What the window is now (set by operations, or by a test).
    struct State {
        LogicalSize size;
        LogicalPosition position;  // logical points
        bool visible = false;
        bool minimized = false;
        bool always_on_top = false;
        bool focused = false;
        bool destroyed = false;
        std::string url;
        // What native_handle() gives: a real window's handle in tests of the native calls.
        std::optional<std::uintptr_t> native_handle;
        // Where a drag puts the window when the shell reads the pointer itself; none: where asked.
        std::optional<LogicalPosition> pointer_place;
    };
    [[nodiscard]] State state() const;
    void set_state(const State& state);
    [[nodiscard]] const WindowOptions& options() const { return options_; }
    // Simulates the user's close button: true when the window was closed.
    bool request_close();
    // Simulates the user bringing the window forward (a click, a focus).
    void bring_forward();

private:
    Result<void> operation(const std::string& name, const std::function<void(State&)>& change);
    template <class T>
    Result<T> query(const std::string& name, const std::function<T(const State&)>& read);

    FakeShell& shell_;
    WindowOptions options_;
    mutable std::mutex mutex_;
    State state_;
};

class FakeShell final : public Shell {
public:
    std::shared_ptr<Window> get_window(std::string_view label) override;
    Result<std::shared_ptr<Window>> build_window(WindowOptions options) override;
    Result<void> emit(std::string_view event, const std::string& payload_json) override;
    Result<void> emit_to(std::string_view label, std::string_view event, const std::string& payload_json) override;
    void set_standing_answer(std::string_view label, std::string_view command, std::optional<std::string> answer_json,
                             std::chrono::milliseconds refresh) override;
    void run_on_main(std::function<void()> task) override;
    void exit(int code) override;

    // ---- test controls
    // Adds a window as if the shell had built it from the configuration.
    std::shared_ptr<FakeWindow> add_window(WindowOptions options);
    [[nodiscard]] std::shared_ptr<FakeWindow> window(std::string_view label);
    // The monitor every window reports; nothing makes current_monitor answer "no monitor".
    void set_monitor(std::optional<Monitor> monitor);
    // Makes "<label>.<operation>" (e.g. "main.set_size", "build.timer", "main.current_monitor") fail.
    void fail(const std::string& what, const std::string& text);
    void clear_failures();
    // Runs the tasks posted with run_on_main.
    void run_posted();
    // How many tasks posted with run_on_main wait to be run.
    [[nodiscard]] std::size_t posted() const;

    struct Event {
        std::string target;  // "" for every window
        std::string name;
        std::string payload;
    };
    [[nodiscard]] std::vector<Event> events() const;
    // Every call of set_standing_answer, with the number of events emitted before it.
    struct Standing {
        std::string label;
        std::string command;
        std::optional<std::string> answer;
        std::chrono::milliseconds refresh{0};
        std::size_t after_events = 0;
        bool operator==(const Standing&) const = default;
    };
    [[nodiscard]] std::vector<Standing> standing() const;
    [[nodiscard]] std::vector<std::string> operations() const;
    // The queries asked ("viewer.is_visible"), apart from the operations.
    [[nodiscard]] std::vector<std::string> queries() const;
    void clear_log();
    [[nodiscard]] std::optional<int> exit_code() const;

    // Used by FakeWindow.
    std::optional<std::string> failure(const std::string& what) const;
    void log(const std::string& operation);
    void log_query(const std::string& query);
    void forget(const std::string& label);
    [[nodiscard]] std::optional<Monitor> monitor() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
    std::optional<Monitor> monitor_ = Monitor{WorkArea{0, 0, 1920, 1040}, 1.0};
    std::map<std::string, std::string> failures_;
    std::vector<Event> events_;
    std::vector<Standing> standing_;
    std::vector<std::string> operations_;
    std::vector<std::string> queries_;
    std::vector<std::function<void()>> posted_;
    std::optional<int> exit_code_;
};

}  // namespace tessaline::shell::fake
