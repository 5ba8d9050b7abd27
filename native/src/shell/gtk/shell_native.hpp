#pragma once

// What the GTK shell holds, shared by its parts: the windows, the bridge, the web context with
// its schemes, the media relay and the stacking watch. Main thread only, except where a member
// says otherwise.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/media_relay.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/stacking.hpp"
#include "shell/gtk/web_window.hpp"

namespace tessaline::shell::gtk {

struct GtkShell::Native {
    Native(config::AppContext context, ShellHandlers handlers);
    // Lets go of the windows (left to GTK, as they are) and takes the shell off the schemes.
    ~Native();
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    // The configured windows, then the setup hook; a failure of either ends the process.
    void start();
    Result<std::shared_ptr<Window>> build_window(WindowOptions options);
    void forget_window(const std::string& label);
    // Any thread.
    [[nodiscard]] std::shared_ptr<WebWindow> window(std::string_view label);
    [[nodiscard]] std::shared_ptr<WebWindow> window_by_view(const WebKitWebView* view);
    // The view of a live window built for one of the program's own pages, or null.
    [[nodiscard]] WebKitWebView* app_page_view();
    // Called once the web process of the program's own pages runs.
    void own_pages_process_started();
    [[nodiscard]] std::string url_for(const PageUrl& url) const;
    // The script that carries a local page's media for the window, or empty.
    [[nodiscard]] std::string media_script_for(const std::string& label);
    // The window's relay secret is forgotten: its address is answered no more.
    void forget_media(const std::string& label);
    void emit(const std::string* only_label, const std::string& event, const std::string& payload_json);
    // A new stacking of the window manager's windows: the program's topmost one was brought forward.
    void restacked(const std::vector<unsigned long>& stacking);

    const config::AppContext context;
    const ShellHandlers handlers;
    const Bridge bridge;
    std::shared_ptr<SchemeRoute> route;
    GPtr<WebKitWebContext> web_context;
    SignalHandlers context_handlers;
    std::unique_ptr<MediaRelay> media_relay;
    std::unique_ptr<StackingWatch> stacking;
    // The program's windows as the window manager last stacked them, bottom to top.
    std::vector<std::string> stacked_labels;
    int exit_code = 0;
    bool own_pages_started = false;

    // Guards `windows`, which get_window reads from any thread.
    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
};

}  // namespace tessaline::shell::gtk
