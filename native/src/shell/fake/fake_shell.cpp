/*
 * Keeps windows, events, standing answers and posted tasks in memory, so that a test can drive
 * code written for the shell and then read back what it did. A window change goes through
 * operation() and a read through query(): both ask the shell for a planned failure and then work
 * on the window's state. The shell and each window have a mutex of their own, and neither is held
 * while the other is taken. Tasks for the main thread wait until run_posted() is called.
 */
#include "shell/fake/fake_shell.hpp"

#include <cmath>
#include <utility>

namespace tessaline::shell::fake {

// The window keeps a plain reference to the shell, so the shell must outlive every shared pointer
// to the window. A size or position missing from the options leaves the default of State.
FakeWindow::FakeWindow(FakeShell& shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {
    if (options_.inner_size) state_.size = *options_.inner_size;
    if (options_.position) state_.position = *options_.position;
    state_.visible = options_.visible;
    state_.always_on_top = options_.always_on_top;
    state_.url = options_.url.value;
}

FakeWindow::State FakeWindow::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<std::uintptr_t> FakeWindow::native_handle() const {
    std::lock_guard lock(mutex_);
    return state_.native_handle;
}

void FakeWindow::set_state(const State& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

Result<void> FakeWindow::operation(const std::string& name, const std::function<void(State&)>& change) {
    // The key is label and name joined by a dot. A planned failure returns before the change and
    // before the log, so operations() lists only what took effect.
    if (auto failed = shell_.failure(label() + "." + name)) return make_error(*failed);
    {
        std::lock_guard lock(mutex_);
        if (state_.destroyed) return make_error("window \"" + label() + "\" no longer exists");
        // The change runs with the window's mutex held, which is not recursive: it must not call
        // state(), query() or another operation of this window.
        change(state_);
    }
    shell_.log(label() + "." + name);
    return success();
}

// T has to be named at the call, as in query<bool>, because it cannot be deduced from a lambda.
template <class T>
Result<T> FakeWindow::query(const std::string& name, const std::function<T(const State&)>& read) {
    // Logged before the checks, unlike an operation: queries() also shows a query that failed or
    // that met a destroyed window.
    shell_.log_query(label() + "." + name);
    if (auto failed = shell_.failure(label() + "." + name)) return make_error(*failed);
    std::lock_guard lock(mutex_);
    if (state_.destroyed) return make_error("window \"" + label() + "\" no longer exists");
    return read(state_);
}

Result<PhysicalPosition> FakeWindow::outer_position() {
    // The scale is read before query() takes the window's lock; without a monitor it is 1.0. The
    // stored position is logical and the answer physical, with halves rounded away from zero: x =
    // 101 at scale 1.5 is 151.5 and gives 152.
    const double s = shell_.monitor() ? shell_.monitor()->scale_factor : 1.0;
    return query<PhysicalPosition>("outer_position", [s](const State& st) {
        return PhysicalPosition{static_cast<std::int32_t>(std::lround(st.position.x * s)),
                                static_cast<std::int32_t>(std::lround(st.position.y * s))};
    });
}

Result<std::optional<Monitor>> FakeWindow::current_monitor() {
    const auto monitor = shell_.monitor();
    return query<std::optional<Monitor>>("current_monitor", [monitor](const State&) { return monitor; });
}

Result<double> FakeWindow::scale_factor() {
    const double s = shell_.monitor() ? shell_.monitor()->scale_factor : 1.0;
    return query<double>("scale_factor", [s](const State&) { return s; });
}

Result<bool> FakeWindow::is_visible() {
    return query<bool>("is_visible", [](const State& st) { return st.visible; });
}

Result<bool> FakeWindow::is_minimized() {
    return query<bool>("is_minimized", [](const State& st) { return st.minimized; });
}

Result<void> FakeWindow::set_size(LogicalSize size) {
    return operation("set_size", [size](State& st) { st.size = size; });
}

Result<void> FakeWindow::set_position(LogicalPosition position) {
    return operation("set_position", [position](State& st) { st.position = position; });
}

Result<LogicalPosition> FakeWindow::move_for_drag(LogicalPosition asked) {
    LogicalPosition placed = asked;
    // Capturing `placed` by reference works because operation() runs the change before it returns.
    // With pointer_place at (300, 40), a drag asked to (10, 20) stores and returns (300, 40).
    auto r = operation("move_for_drag", [asked, &placed](State& st) {
        placed = st.pointer_place.value_or(asked);
        st.position = placed;
    });
    if (!r) return std::move(r).take_error();
    return placed;
}

Result<void> FakeWindow::set_always_on_top(bool on) {
    return operation("set_always_on_top", [on](State& st) { st.always_on_top = on; });
}

Result<void> FakeWindow::show() {
    return operation("show", [](State& st) { st.visible = true; });
}

Result<void> FakeWindow::hide() {
    return operation("hide", [](State& st) { st.visible = false; });
}

Result<void> FakeWindow::unminimize() {
    return operation("unminimize", [](State& st) { st.minimized = false; });
}

Result<void> FakeWindow::set_focus() {
    return operation("set_focus", [](State& st) { st.focused = true; });
}

Result<void> FakeWindow::navigate(const std::string& url) {
    return operation("navigate", [url](State& st) { st.url = url; });
}

Result<void> FakeWindow::destroy() {
    auto r = operation("destroy", [](State& st) { st.destroyed = true; });
    // Only a successful destroy takes the label off the shell. A second call on the same window
    // fails in operation(), so it cannot remove a newer window built under that label. The shell's
    // pointer may be the last one, so nothing after this touches a member.
    if (r) shell_.forget(label());
    return r;
}

// The empty change leaves always_on_top as it was: the call shows only in the log. The interface
// returns nothing, so a planned failure shows as a missing entry.
void FakeWindow::pin_topmost() { (void)operation("pin_topmost", [](State&) {}); }

void FakeWindow::bring_forward() {
    // Runs the callback alone: `focused` stays as it is and nothing is logged.
    if (options_.brought_forward) options_.brought_forward();
}

bool FakeWindow::request_close() {
    // A handler that answers true keeps the window open. Without a handler the window is destroyed
    // at once.
    if (options_.close_requested && options_.close_requested()) return false;
    (void)destroy();
    return true;
}

// ----------------------------------------------------------------- shell

std::shared_ptr<Window> FakeShell::get_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeWindow> FakeShell::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> FakeShell::build_window(WindowOptions options) {
    // Asked before the duplicate check, so a planned text wins over "already exists".
    if (auto failed = failure("build." + options.label)) return make_error(*failed);
    {
        // The lock ends with this block because log() and add_window() take the same mutex.
        std::lock_guard lock(mutex_);
        if (windows_.count(options.label) != 0) return make_error("a window labelled \"" + options.label + "\" already exists");
    }
    log("build." + options.label);
    return std::shared_ptr<Window>(add_window(std::move(options)));
}

// Unlike build_window(), this neither fails on request nor logs, and a window already under the
// label is replaced in the map.
std::shared_ptr<FakeWindow> FakeShell::add_window(WindowOptions options) {
    auto window = std::make_shared<FakeWindow>(*this, std::move(options));
    std::lock_guard lock(mutex_);
    // The label is read from the window, since the options have been moved into it.
    windows_[window->label()] = window;
    return window;
}

Result<void> FakeShell::emit(std::string_view event, const std::string& payload_json) {
    // One key, "emit", without a label, fails both emit() and emit_to(). A failed event is not
    // recorded.
    if (auto failed = failure("emit")) return make_error(*failed);
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), payload_json});
    return success();
}

Result<void> FakeShell::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
    if (auto failed = failure("emit")) return make_error(*failed);
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), payload_json});
    return success();
}

void FakeShell::set_standing_answer(std::string_view label, std::string_view command, std::optional<std::string> answer_json,
                                    std::chrono::milliseconds refresh) {
    std::lock_guard lock(mutex_);
    // The size of events_ places the call among the events: a value of 2 means it came after
    // events()[1] and before events()[2].
    standing_.push_back({std::string(label), std::string(command), std::move(answer_json), refresh, events_.size()});
}

std::vector<FakeShell::Standing> FakeShell::standing() const {
    std::lock_guard lock(mutex_);
    return standing_;
}

void FakeShell::run_on_main(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
}

// Takes the whole list under the lock and runs it without the lock, so a task may call the shell
// or post again. What it posts waits for the next call: if the first of three tasks posts one
// more, three run and posted() gives 1.
void FakeShell::run_posted() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
}

std::size_t FakeShell::posted() const {
    std::lock_guard lock(mutex_);
    return posted_.size();
}

void FakeShell::exit(int code) {
    std::lock_guard lock(mutex_);
    // Only the code is kept and the process goes on; a later call overwrites it.
    exit_code_ = code;
}

void FakeShell::set_monitor(std::optional<Monitor> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
}

std::optional<Monitor> FakeShell::monitor() const {
    std::lock_guard lock(mutex_);
    return monitor_;
}

void FakeShell::fail(const std::string& what, const std::string& text) {
    std::lock_guard lock(mutex_);
    // A second text for the same key replaces the first. The failure stays in force for every
    // matching call until clear_failures(), as failure() does not use it up.
    failures_[what] = text;
}

void FakeShell::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

std::optional<std::string> FakeShell::failure(const std::string& what) const {
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(what);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

void FakeShell::log(const std::string& operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(operation);
}

void FakeShell::log_query(const std::string& query) {
    std::lock_guard lock(mutex_);
    queries_.push_back(query);
}

std::vector<std::string> FakeShell::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

void FakeShell::forget(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

std::vector<FakeShell::Event> FakeShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> FakeShell::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

// Empties the four records together, which keeps after_events in step with events_. Windows,
// monitor, planned failures, posted tasks and the exit code stay.
void FakeShell::clear_log() {
    std::lock_guard lock(mutex_);
    operations_.clear();
    queries_.clear();
    events_.clear();
    standing_.clear();
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace tessaline::shell::fake
