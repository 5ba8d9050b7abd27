#pragma once

// The shell on GTK 3 + WebKitGTK, X11 only.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tessaline::shell::gtk {

class WebWindow;
class MediaRelay;

struct ShellHandlers {
    CommandHandler commands;
    SchemeHandler local_scheme;
    // Runs once on the main thread, right after the configured windows exist.
    std::function<Result<void>()> setup;
};

// The program's own pages are served on this scheme: "tessaline://localhost/index.html".
inline constexpr const char* app_scheme = "tessaline";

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
    void run_on_main(std::function<void()> task) override;
    void exit(int code) override;

    // Used by the windows (main thread only).
    [[nodiscard]] const config::AppContext& context() const { return context_; }
    // With the key for windows that may call something, without it for the others.
    [[nodiscard]] const std::string& bridge_source(bool with_key) const {
        return with_key ? bridge_source_ : keyless_bridge_source_;
    }
    [[nodiscard]] const std::string& dispatch_name() const { return dispatch_name_; }
    [[nodiscard]] const std::string& bridge_key() const { return bridge_key_; }
    void deliver_call(WebWindow& window, const std::string& message, std::shared_ptr<Responder> responder);
    void forget_window(const std::string& label);
    [[nodiscard]] std::shared_ptr<WebWindow> window_by_view(const void* view);
    [[nodiscard]] void* web_context() const { return web_context_; }
    // The view of a live window built for one of the program's own pages, or null.
    [[nodiscard]] void* app_page_view();
    // Called once the web process of the program's own pages runs (main thread).
    void own_pages_process_started();
    [[nodiscard]] std::string url_for(const PageUrl& url) const;
    // The script that carries a local page's media for the window, or empty (main thread only).
    [[nodiscard]] std::string media_script_for(const std::string& label);

private:
    Result<std::shared_ptr<Window>> build_on_main(WindowOptions options);
    void start();
    void serve_app_scheme(void* request);
    void serve_local_scheme(void* request);
    void emit_on_main(const std::string* only_label, const std::string& event, const std::string& payload_json);
    void watch_stacking();
    void restacked();

    config::AppContext context_;
    ShellHandlers handlers_;
    std::string bridge_key_;
    std::string dispatch_name_;
    std::string bridge_source_;
    std::string keyless_bridge_source_;
    void* web_context_ = nullptr;
    std::unique_ptr<MediaRelay> media_relay_;
    // The program's windows as the window manager last stacked them, bottom to top.
    std::vector<std::string> stacking_;
    int exit_code_ = 0;
    bool started_ = false;
    bool own_pages_process_started_ = false;

    // Windows by label; also read from other threads by get_window.
    std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
};

}  // namespace tessaline::shell::gtk
