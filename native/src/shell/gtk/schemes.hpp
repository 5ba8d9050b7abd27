#pragma once

// The program's URL schemes on the shell's web context: the app scheme serves the embedded
// pages with their security policy; the local scheme asks the core's handler, off the main
// thread, for the local items of the viewer.

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "app_context.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace tessaline::shell::gtk {

// The program's own pages are served on this scheme: "tessaline://localhost/index.html".
inline constexpr const char* app_scheme = "tessaline";

// Who answers a context's schemes (main thread). The context outlives its shell while a view of
// it lives, so the shell is taken away when it ends; later requests are refused.
struct SchemeRoute {
    std::function<void(WebKitURISchemeRequest*)> app;
    std::function<void(WebKitURISchemeRequest*)> local;
};

// A web context of our own with both schemes registered secure and answered through `route`
// (shared with the context), a document viewer's cache, and every download refused.
[[nodiscard]] GPtr<WebKitWebContext> new_web_context(const std::shared_ptr<SchemeRoute>& route);

// Answers with a page of the embedded table, or 404.
void serve_app_scheme(WebKitURISchemeRequest* request, const config::AppContext& context);

// Asks `handler` on a thread of GLib's pool, as a request of the window `label`, and answers on
// the main thread.
void serve_local_scheme(WebKitURISchemeRequest* request, const SchemeHandler& handler, std::string label);

// The request loads a document into a frame (a navigation), not a resource of a page.
[[nodiscard]] bool is_navigation(WebKitURISchemeRequest* request);

// Ends a request with "Not found".
void refuse_request(WebKitURISchemeRequest* request);

}  // namespace tessaline::shell::gtk
