#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "base/failure.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "platform/linux/main_thread.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/media_relay.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/stacking.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/gtk/window_host.hpp"

namespace tessaline::shell::gtk {

// What the GTK shell holds, shared by its parts: the windows, the bridge, the web context with
// its schemes, the media relay and the stacking watch. Main thread only, except where a member
// says otherwise.
struct GtkShell::Native final : WindowHost {
    Native(config::AppContext context, ShellHandlers handlers);
    // Lets go of the windows (left to GTK, as they are) and takes the shell off the schemes.
    ~Native() override;

    // The configured windows, then the setup hook; a failure of either ends the process.
    void start();
    Result<std::shared_ptr<Window>> build_window(WindowOptions options);
    void forget_window(const std::string& label) override;
    // Any thread.
    [[nodiscard]] std::shared_ptr<WebWindow> window(std::string_view label);
    [[nodiscard]] std::shared_ptr<WebWindow> window_by_view(const WebKitWebView* view);
    [[nodiscard]] WebKitWebView* app_page_view() override;
    void own_pages_process_started() override;
    [[nodiscard]] std::string url_for(const PageUrl& url) const override;
    [[nodiscard]] std::string media_script_for(const std::string& label) override;
    void forget_media(const std::string& label) override;
    void emit(const std::string* only_label, const std::string& event, const std::string& payload_json);
    // A new stacking of the window manager's windows: the program's topmost one was brought forward.
    void restacked(const std::vector<unsigned long>& stacking);

    const ShellHandlers handlers;
    std::shared_ptr<SchemeRoute> route;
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

namespace {

// Options for the one web process of the program's own pages, read from its environment when
// WebKit starts it: the system allocator (WebKit's own keeps a thread polling ten times a second
// while the pages' timers run); no JIT (small pages; the JIT's memory and threads buy nothing);
// one garbage-collector marker (each small collection of these pages woke seven marker threads
// to share a few microseconds of work). The network process, started in the same moment, takes
// them too. They are taken away once that process runs (unsetenv never reallocates the table
// that other threads may be reading), so the viewer's process keeps WebKit's defaults and its
// hardened allocator. The program's own process has `Malloc` from its start (main).
constexpr std::pair<const char*, const char*> own_pages_process_options[] = {
    {"Malloc", "1"}, {"JSC_useJIT", "0"}, {"JSC_numberOfGCMarkers", "1"}};

// Settings of the whole program, its web processes included, kept for its lifetime. Every view
// has hardware acceleration off, so nothing ever draws with OpenGL:
// - GDK_GL: GTK would probe GLX at the first window, loading Mesa's GLX driver into this process;
// - WEBKIT_DISABLE_DMABUF_RENDERER: WebKit's DMA-BUF renderer would make a GL context here, which
//   starts Mesa's software rasteriser (llvmpipe: eight threads and 3 MiB) for frames that are
//   drawn in shared memory all the same.
// WebKit needs an EGL display to start at all, so Mesa's EGL driver stays mapped, unused.
constexpr std::pair<const char*, const char*> program_options[] = {{"GDK_GL", "disable"},
                                                                   {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};

// The media relay listens on 127.0.0.1. A proxy named in the environment (without the address in
// its exceptions) would be asked for it instead, and handed the relay's secret address.
void keep_relay_off_proxies() {
    constexpr std::string_view relay_host = "127.0.0.1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* current = std::getenv(name);
        const std::string list = current != nullptr ? current : "";
        bool listed = false;
        for (std::size_t start = 0; start <= list.size() && !listed;) {
            const auto comma = std::min(list.find(',', start), list.size());
            listed = utf8::trim(std::string_view(list).substr(start, comma - start)) == relay_host;
            start = comma + 1;
        }
        if (!listed) setenv(name, (list.empty() ? std::string(relay_host) : list + "," + std::string(relay_host)).c_str(), 1);
    }
}

// The window icon of every window, set for the process.
void set_default_icon(const config::AppContext& context) {
    const auto& icon = context.default_window_icon;
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return;
    const auto bytes = adopt(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
    const auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                        static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    gtk_window_set_default_icon(pixbuf.get());
}

[[noreturn]] void setup_failed(const std::string& text) {
    std::fprintf(stderr, "Failed to setup app: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

// ------------------------------------------------------------------------- the shell's state

GtkShell::Native::Native(config::AppContext context_in, ShellHandlers handlers_in)
    : WindowHost(std::move(context_in), handlers_in.commands),
      handlers(std::move(handlers_in)),
      route(std::make_shared<SchemeRoute>()) {
    set_default_icon(context);
    route->app = [this](WebKitURISchemeRequest* request) { serve_app_scheme(request, context); };
    route->local = [this](WebKitURISchemeRequest* request) {
        // Only a window's own local pages: a page of another site in it gets nothing.
        const auto window = window_by_view(webkit_uri_scheme_request_get_web_view(request));
        if (!window || !window->takes_local_request(is_navigation(request))) {
            serve_local_scheme(request, nullptr, {});
            return;
        }
        serve_local_scheme(request, handlers.local_scheme, window->label());
    };
    web_context = new_web_context(route);
    // The program saves nothing a page offers: every download ends before it writes a byte.
    context_handlers.connect(
        web_context.get(), "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }), nullptr);
}

GtkShell::Native::~Native() {
    // First: no relay call runs into the windows while they go.
    media_relay.reset();
    *route = SchemeRoute{};
    stacking.reset();
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> gone;
    {
        std::lock_guard lock(windows_mutex);
        gone.swap(windows);
    }
    for (const auto& [label, window] : gone) window->release();
}

void GtkShell::Native::start() {
    stacking = std::make_unique<StackingWatch>([this](const std::vector<unsigned long>& list) {
        call_reporting("the stacking watch", [&] { restacked(list); });
    });
    for (const auto& settings : context.settings.windows) {
        WindowOptions options;
        options.label = settings.label;
        options.url = PageUrl::app_page(settings.url);
        options.title = settings.title;
        options.inner_size = LogicalSize{settings.width, settings.height};
        if (settings.min_width && settings.min_height) options.min_inner_size = LogicalSize{*settings.min_width, *settings.min_height};
        options.resizable = settings.resizable;
        options.transparent = settings.transparent;
        options.visible = settings.visible;
        options.decorations = settings.decorations;
        options.always_on_top = settings.always_on_top;
        options.skip_taskbar = settings.skip_taskbar;
        options.shadow = settings.shadow;
        if (handlers.window_shape) {
            options.shape = [shape = handlers.window_shape, label = settings.label](LogicalSize size) {
                return shape(label, size);
            };
        }
        if (auto built = build_window(std::move(options)); !built) setup_failed(built.error());
    }
    if (handlers.setup) {
        if (auto ok = handlers.setup(); !ok) setup_failed("error encountered during setup hook: " + ok.error());
    }
}

Result<std::shared_ptr<Window>> GtkShell::Native::build_window(WindowOptions options) {
    {
        std::lock_guard lock(windows_mutex);
        if (windows.count(options.label) != 0) return make_error("a window labelled \"" + options.label + "\" already exists");
    }
    auto window = std::make_shared<WebWindow>(*this, std::move(options));
    {
        std::lock_guard lock(windows_mutex);
        windows[window->label()] = window;
    }
    if (auto created = window->create(); !created) {
        forget_window(window->label());
        return std::move(created).take_error();
    }
    return std::shared_ptr<Window>(window);
}

void GtkShell::Native::forget_window(const std::string& label) {
    std::shared_ptr<WebWindow> gone;
    {
        std::lock_guard lock(windows_mutex);
        const auto it = windows.find(label);
        if (it == windows.end()) return;
        gone = std::move(it->second);
        windows.erase(it);
    }
    // A window built later under the label gets a secret of its own.
    if (media_relay) media_relay->forget(label);
}

std::shared_ptr<WebWindow> GtkShell::Native::window(std::string_view label) {
    std::lock_guard lock(windows_mutex);
    const auto it = windows.find(label);
    return it != windows.end() ? it->second : nullptr;
}

std::shared_ptr<WebWindow> GtkShell::Native::window_by_view(const WebKitWebView* view) {
    std::lock_guard lock(windows_mutex);
    for (const auto& [label, window] : windows) {
        if (window->view() == view) return window;
    }
    return nullptr;
}

WebKitWebView* GtkShell::Native::app_page_view() {
    std::lock_guard lock(windows_mutex);
    for (const auto& [label, window] : windows) {
        if (window->alive() && window->view() != nullptr && window->shows_app_page()) return window->view();
    }
    return nullptr;
}

void GtkShell::Native::own_pages_process_started() {
    if (own_pages_started) return;
    own_pages_started = true;
    for (const auto& [name, value] : own_pages_process_options) unsetenv(name);
}

std::string GtkShell::Native::url_for(const PageUrl& url) const {
    if (url.kind == PageUrl::Kind::external) return url.value;
    return std::string(app_scheme) + "://localhost/" + url.value;
}

std::string GtkShell::Native::media_script_for(const std::string& label) {
    if (!handlers.local_scheme) return {};
    if (!media_relay) {
        // Answered as the local scheme answers, while the window's top document is a local page.
        media_relay = std::make_unique<MediaRelay>(
            [this](const std::string& window_label, const std::string& uri, const std::string& range) {
                const auto shown = window(window_label);
                if (!shown || !shown->shows_local_page()) {
                    return SchemeResponse{404, {{"content-type", "text/plain; charset=utf-8"}}, "Not found", std::nullopt};
                }
                return handlers.local_scheme(window_label, uri, range);
            });
    }
    const auto address = media_relay->address_for(label);
    return address.empty() ? std::string() : media_relay_script(address);
}

void GtkShell::Native::forget_media(const std::string& label) {
    if (media_relay) media_relay->forget(label);
}

void GtkShell::Native::emit(const std::string* only_label, const std::string& event, const std::string& payload_json) {
    std::vector<std::shared_ptr<WebWindow>> targets;
    {
        std::lock_guard lock(windows_mutex);
        for (const auto& [label, window] : windows) {
            if (only_label == nullptr || *only_label == label) targets.push_back(window);
        }
    }
    for (const auto& window : targets) {
        if (window->alive() && window->listens_to(event)) window->dispatch(event, payload_json);
    }
}

void GtkShell::Native::restacked(const std::vector<unsigned long>& stacking_list) {
    std::vector<std::shared_ptr<WebWindow>> ours;
    {
        std::lock_guard lock(windows_mutex);
        for (const auto& [label, window] : windows) ours.push_back(window);
    }
    std::vector<std::shared_ptr<WebWindow>> order;
    for (const auto xid : stacking_list) {
        for (const auto& window : ours) {
            if (window->xid() != 0 && window->xid() == xid) order.push_back(window);
        }
    }
    std::vector<std::string> labels;
    for (const auto& window : order) labels.push_back(window->label());
    if (labels == stacked_labels) return;
    stacked_labels = std::move(labels);
    if (!order.empty()) order.back()->brought_forward();
}

// ------------------------------------------------------------------------- the shell

Result<void> GtkShell::init_toolkit() {
    platform::set_main_thread(std::this_thread::get_id());
    // Still one thread: the environment may change safely only now.
    for (const auto& [name, value] : own_pages_process_options) setenv(name, value, 1);
    for (const auto& [name, value] : program_options) setenv(name, value, 1);
    keep_relay_off_proxies();
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open an X11 display");
    return success();
}

GtkShell::GtkShell(config::AppContext context, ShellHandlers handlers)
    : native_(std::make_unique<Native>(std::move(context), std::move(handlers))) {}

GtkShell::~GtkShell() = default;

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) { return native_->window(label); }

GtkWindow* GtkShell::gtk_window(std::string_view label) {
    const auto window = native_->window(label);
    return window ? window->gtk_window() : nullptr;
}

Result<std::shared_ptr<Window>> GtkShell::build_window(WindowOptions options) {
    return platform::invoke_on_main([this, &options]() { return native_->build_window(std::move(options)); });
}

Result<void> GtkShell::emit(std::string_view event, const std::string& payload_json) {
    run_on_main([this, event = std::string(event), payload_json] { native_->emit(nullptr, event, payload_json); });
    return success();
}

Result<void> GtkShell::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
    run_on_main([this, label = std::string(label), event = std::string(event), payload_json] {
        native_->emit(&label, event, payload_json);
    });
    return success();
}

void GtkShell::set_standing_answer(std::string_view label, std::string_view command, std::optional<std::string> answer_json,
                                   std::chrono::milliseconds refresh) {
    auto set = [this, label = std::string(label), command = std::string(command), answer = std::move(answer_json), refresh]() mutable {
        if (const auto window = native_->window(label); window && window->alive()) {
            window->set_standing_answer(command, std::move(answer), refresh);
        }
    };
    // At once on the main thread: its place among the events is where it was called.
    if (platform::on_main_thread()) set();
    else run_on_main(std::move(set));
}

const std::string& GtkShell::bridge_key() const { return native_->bridge.key(); }

void GtkShell::run_on_main(std::function<void()> task) { platform::post_to_main(std::move(task)); }

void GtkShell::exit(int code) {
    run_on_main([this, code] {
        native_->exit_code = code;
        gtk_main_quit();
    });
}

int GtkShell::run() {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            // An exception in the setup fails it as an error would.
            try {
                static_cast<Native*>(data)->start();
            } catch (...) {
                report_current_exception("the setup");
                setup_failed("error encountered during setup hook: " + caught_error().text);
            }
            return G_SOURCE_REMOVE;
        },
        native_.get(), nullptr);
    gtk_main();
    return native_->exit_code;
}

}  // namespace tessaline::shell::gtk
