#pragma once

// The shell on GTK 3 + WebKitGTK, X11 only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_context.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tessaline::shell::gtk {

struct ShellHandlers {
    CommandHandler commands;
    SchemeHandler local_scheme;
    // Runs once on the main thread, right after the configured windows exist.
    std::function<Result<void>()> setup;
    // The outline of a configured transparent window for its size (WindowOptions::shape).
    std::function<std::optional<WindowShape>(const std::string& label, LogicalSize size)> window_shape;
};

class GtkShell final : public Shell {
public:
    // Forces the X11 backend and initialises GTK; call on the main thread before anything else.
    static Result<void> init_toolkit();

    GtkShell(config::AppContext context, ShellHandlers handlers);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Runs the event loop until exit(); returns the exit code.
    int run();

    std::shared_ptr<Window> get_window(std::string_view label) override;
    Result<std::shared_ptr<Window>> build_window(WindowOptions options) override;
    Result<void> emit(std::string_view event, const std::string& payload_json) override;
    Result<void> emit_to(std::string_view label, std::string_view event, const std::string& payload_json) override;
    void set_standing_answer(std::string_view label, std::string_view command, std::optional<std::string> answer_json,
                             std::chrono::milliseconds refresh) override;
    void run_on_main(std::function<void()> task) override;
    void exit(int code) override;

    // The GTK window of a live window, or null. Main thread only.
    [[nodiscard]] GtkWindow* gtk_window(std::string_view label);

    // The key of the bridge script, made at start-up; a page must never be able to read it.
    [[nodiscard]] const std::string& bridge_key() const;

    // What the shell holds of GTK and WebKit; its windows see it as their WindowHost.
    struct Native;

private:
    std::unique_ptr<Native> native_;
};

}  // namespace tessaline::shell::gtk
