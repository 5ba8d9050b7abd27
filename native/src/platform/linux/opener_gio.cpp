#include "platform/linux/opener_gio.hpp"

#include <gio/gio.h>

namespace tessaline::platform {

namespace {

// What the program sets for itself and its own web processes (GL off, WebKit's allocator and
// collector tuned): the browser it opens is another program and starts as the desktop would.
constexpr const char* own_settings[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "Malloc", "JSC_useJIT",
                                        "JSC_numberOfGCMarkers"};

}  // namespace

Result<void> GioUrlOpener::open_url(const std::string& url) {
    GAppLaunchContext* launch = g_app_launch_context_new();
    for (const char* name : own_settings) g_app_launch_context_unsetenv(launch, name);
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
    g_object_unref(launch);
    if (!opened) {
        std::string text = error != nullptr ? error->message : "cannot open the address";
        if (error != nullptr) g_error_free(error);
        return make_error(std::move(text));
    }
    return success();
}

}  // namespace tessaline::platform
