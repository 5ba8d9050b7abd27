#pragma once

// What a window uses of the shell that holds it (main thread): the shell's context, its bridge
// and web context, and the calls below. The shell implements it; a window names nothing else of it.

#include <string>
#include <utility>

#include <webkit2/webkit2.h>

#include "app_context.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace tessaline::shell::gtk {

struct WindowHost {
    WindowHost(config::AppContext context_in, CommandHandler commands)
        : context(std::move(context_in)), bridge(context, std::move(commands)) {}
    virtual ~WindowHost() = default;
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    [[nodiscard]] virtual std::string url_for(const PageUrl& url) const = 0;
    // The view of a live window built for one of the program's own pages, or null.
    [[nodiscard]] virtual WebKitWebView* app_page_view() = 0;
    // Called once the web process of the program's own pages runs.
    virtual void own_pages_process_started() = 0;
    // The script that carries a local page's media for the window, or empty.
    [[nodiscard]] virtual std::string media_script_for(const std::string& label) = 0;
    // The window's relay secret is forgotten: its address is answered no more.
    virtual void forget_media(const std::string& label) = 0;
    virtual void forget_window(const std::string& label) = 0;

    const config::AppContext context;
    const Bridge bridge;
    GPtr<WebKitWebContext> web_context;
};

}  // namespace tessaline::shell::gtk
