// The shell's media relay alone, as the program runs it: GLib's main loop on the main thread,
// one window's address printed on the first line. A clip is served under that address; the
// host ends when its standard input closes.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "shell/gtk/media_relay.hpp"

int main() {
    using namespace tessaline::shell;
    gtk::MediaRelay relay([](const std::string&, const std::string& uri, const std::string&) {
        if (uri.ends_with("/clip.webm")) return SchemeResponse{200, {{"content-type", "video/webm"}}, "clip-bytes", {}};
        return SchemeResponse{404, {{"content-type", "text/plain; charset=utf-8"}}, "Not found", {}};
    });
    const auto address = relay.address_for("viewer");
    if (address.empty()) return 1;
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread([loop] {
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        g_idle_add([](gpointer data) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(data)); return G_SOURCE_REMOVE; }, loop);
    }).detach();
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
