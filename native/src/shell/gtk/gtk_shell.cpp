#include "shell/gtk/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/mime.hpp"
#include "base/utf8.hpp"
#include "shell/gtk/gio_support.hpp"
#include "platform/linux/main_thread.hpp"
#include "shell/gtk/media_relay.hpp"

namespace tessaline::shell::gtk {

using platform::invoke_on_main;
using platform::on_main_thread;
using platform::post_to_main;
using platform::set_main_thread;

namespace {

constexpr const char* message_handler_name = "tessaline";

// The shell that answers the web context's schemes and follows the window manager's stacking
// (main thread only).
GtkShell* serving_shell = nullptr;

void refuse_request(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Options for the one web process of the program's own pages, read from its environment when
// WebKit starts it: the system allocator (WebKit's own keeps a thread polling ten times a second
// while the pages' timers run) and no JIT (small pages; the JIT's memory and threads buy nothing).
// The network process, started in the same moment, takes them too. They are taken away once that
// process runs (unsetenv never reallocates the table that other threads may be reading), so
// the viewer's process keeps WebKit's defaults and its hardened allocator.
constexpr std::pair<const char*, const char*> own_pages_process_options[] = {{"Malloc", "1"}, {"JSC_useJIT", "0"}};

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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme(uri.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    return scheme;
}

// Addresses whose content travels with them: no request leaves the page for them, and WebKit
// lets the top frame reach them only through a response decision, where the frame is known.
bool carries_its_content(const std::string& scheme) { return scheme == "about" || scheme == "data" || scheme == "blob"; }

// The response would be saved as a file rather than shown.
bool would_download(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) return false;
    char* disposition = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    const bool attachment = disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

// WebKit slows the timers of a hidden page to about one a second. Its switch for that is one of
// the engine's internal features, found by name; a version without it keeps its own behaviour.
void keep_timers_when_hidden(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    webkit_feature_list_unref(features);
#else
    (void)settings;
#endif
}

template <class T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

class GtkResponder final : public Responder {
public:
    GtkResponder(WebKitScriptMessageReply* reply, JSCContext* js) : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

    ~GtkResponder() override {
        if (!answered_.exchange(true)) finish(false, "the command ended without an answer");
        auto* reply = reply_;
        auto* js = js_;
        auto release = [reply, js] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        // Most calls are answered and let go on the main thread: no extra turn of the loop for them.
        if (on_main_thread()) release();
        else post_to_main(std::move(release));
    }

    void resolve(std::string json_text) override {
        if (!answered_.exchange(true)) finish(true, std::move(json_text));
    }
    void reject(std::string text) override {
        if (!answered_.exchange(true)) finish(false, std::move(text));
    }

private:
    void finish(bool ok, std::string text) {
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* js = JSC_CONTEXT(g_object_ref(js_));
        auto answer = [reply, js, ok, text = std::move(text)] {
            if (ok) {
                GPtr<JSCValue> value(jsc_value_new_string(js, text.c_str()));
                webkit_script_message_reply_return_value(reply, value.get());
            } else {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        if (on_main_thread()) answer();
        else post_to_main(std::move(answer));
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    std::atomic<bool> answered_{false};
};

}  // namespace

// ------------------------------------------------------------------------- window

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(GtkShell& shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {}

    const std::string& label() const override { return options_.label; }

    Result<void> create();

    Result<PhysicalPosition> outer_position() override {
        return on_main_alive<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
            int x = 0;
            int y = 0;
            if (requested_) {
                x = requested_->first;
                y = requested_->second;
            } else {
                gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
            }
            const int s = gtk_widget_get_scale_factor(window_);
            return PhysicalPosition{x * s, y * s};
        });
    }

    Result<std::optional<Monitor>> current_monitor() override {
        return on_main_alive<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
            GdkDisplay* display = gtk_widget_get_display(window_);
            GdkMonitor* monitor = nullptr;
            GdkWindow* gdk_window = gtk_widget_get_window(window_);
            if (gdk_window != nullptr && gtk_widget_get_mapped(window_)) {
                monitor = gdk_display_get_monitor_at_window(display, gdk_window);
            } else {
                int x = 0;
                int y = 0;
                gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
                monitor = gdk_display_get_monitor_at_point(display, x, y);
            }
            if (monitor == nullptr) return std::optional<Monitor>{};
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            const int s = gdk_monitor_get_scale_factor(monitor);
            Monitor m;
            m.work_area = WorkArea{area.x * s, area.y * s, static_cast<std::uint32_t>(std::max(0, area.width * s)),
                                   static_cast<std::uint32_t>(std::max(0, area.height * s))};
            m.scale_factor = static_cast<double>(s);
            return std::optional<Monitor>{m};
        });
    }

    Result<double> scale_factor() override {
        return on_main_alive<double>(
            [this]() -> Result<double> { return static_cast<double>(gtk_widget_get_scale_factor(window_)); });
    }

    Result<bool> is_visible() override {
        return on_main_alive<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_) != FALSE; });
    }

    Result<bool> is_minimized() override {
        return on_main_alive<bool>([this]() -> Result<bool> {
            GdkWindow* gdk_window = gtk_widget_get_window(window_);
            if (gdk_window == nullptr) return false;
            return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        });
    }

    Result<void> set_size(LogicalSize size) override {
        return on_main_alive<void>([this, size]() -> Result<void> {
            const int w = static_cast<int>(std::lround(size.width));
            const int h = static_cast<int>(std::lround(size.height));
            if (!options_.resizable) fix_size(w, h);
            gtk_window_resize(GTK_WINDOW(window_), w, h);
            return success();
        });
    }

    Result<void> set_position(LogicalPosition position) override {
        return on_main_alive<void>([this, position]() -> Result<void> {
            const int x = static_cast<int>(std::lround(position.x));
            const int y = static_cast<int>(std::lround(position.y));
            gtk_window_move(GTK_WINDOW(window_), x, y);
            // A window manager moves the window when it gets to the request; until then X still
            // reports the old place, so the requested one stands.
            requested_ = std::pair{x, y};
            return success();
        });
    }

    Result<void> set_always_on_top(bool on) override {
        return on_main_alive<void>([this, on]() -> Result<void> {
            gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE);
            return success();
        });
    }

    Result<void> show() override {
        return on_main_alive<void>([this]() -> Result<void> {
            gtk_widget_show(window_);
            return success();
        });
    }

    Result<void> hide() override {
        return on_main_alive<void>([this]() -> Result<void> {
            gtk_widget_hide(window_);
            return success();
        });
    }

    Result<void> unminimize() override {
        return on_main_alive<void>([this]() -> Result<void> {
            gtk_window_deiconify(GTK_WINDOW(window_));
            return success();
        });
    }

    Result<void> set_focus() override {
        return on_main_alive<void>([this]() -> Result<void> {
            gtk_window_present(GTK_WINDOW(window_));
            return success();
        });
    }

    Result<void> navigate(const std::string& url) override {
        return on_main_alive<void>([this, url]() -> Result<void> {
            webkit_web_view_load_uri(view_, url.c_str());
            return success();
        });
    }

    Result<void> destroy() override {
        return on_main_alive<void>([this]() -> Result<void> {
            gtk_widget_destroy(window_);
            return success();
        });
    }

    // A raise request: the window manager restacks the window at the top of its layer (the
    // always-on-top band) without focusing it; without a window manager X raises it itself.
    void pin_topmost() override {
        (void)on_main_alive<void>([this]() -> Result<void> {
            if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) gdk_window_raise(gdk_window);
            return success();
        });
    }

    // Main thread only from here on.
    [[nodiscard]] bool alive() const { return window_ != nullptr; }
    [[nodiscard]] WebKitWebView* view() const { return view_; }
    [[nodiscard]] bool shows_app_page() const { return options_.url.kind == PageUrl::Kind::app; }
    // The X window the window manager lists, once the window is mapped.
    [[nodiscard]] unsigned long xid() const {
        if (window_ == nullptr || !gtk_widget_get_mapped(window_)) return 0;
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        return gdk_window != nullptr ? GDK_WINDOW_XID(gdk_window) : 0;
    }
    void brought_forward() {
        if (options_.brought_forward) options_.brought_forward();
    }
    [[nodiscard]] bool listens_to(const std::string& event) const {
        const auto it = subscriptions_.find(event);
        return it != subscriptions_.end() && !it->second.empty();
    }
    std::uint64_t subscribe(const std::string& event) {
        const auto id = ++next_subscription_;
        subscriptions_[event].insert(id);
        return id;
    }
    void unsubscribe(const std::string& event, std::uint64_t id) {
        const auto it = subscriptions_.find(event);
        if (it != subscriptions_.end()) it->second.erase(id);
    }
    void dispatch(const std::string& event, const std::string& payload_json) {
        std::string script = "window[";
        script += nlohmann::json(shell_.dispatch_name()).dump();
        script += "](";
        script += nlohmann::json(event).dump();
        script += ",";
        script += payload_json;
        script += ");";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

private:
    // A window the user may not resize is one whose minimum and maximum sizes are the same;
    // GTK's own non-resizable mode would not let the program shrink it again.
    void fix_size(int w, int h) {
        GdkGeometry hints{};
        hints.min_width = hints.max_width = w;
        hints.min_height = hints.max_height = h;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }

    template <class T, class F>
    Result<T> on_main_alive(F&& f) {
        auto self = shared_from_this();
        return invoke_on_main([self, &f]() -> Result<T> {
            if (!self->alive()) return make_error("window \"" + self->label() + "\" no longer exists");
            return f();
        });
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (self->options_.close_requested && self->options_.close_requested()) return TRUE;
        return FALSE;
    }

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (self->requested_) {
            int x = 0;
            int y = 0;
            gtk_window_get_position(GTK_WINDOW(self->window_), &x, &y);
            if (std::pair{x, y} == *self->requested_) self->requested_.reset();
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        auto keep = self->shared_from_this();
        self->window_ = nullptr;
        self->view_ = nullptr;
        self->shell_.forget_window(self->label());
    }

    // The navigation filter guards the top frame. WebKit does not say at a navigation decision
    // whether it is the top frame's, only at its response: an address the filter refuses is
    // refused at once, unless it carries its content with it (about:, data:, blob:, which frames
    // of an allowed page use); the response decision then refuses it for the top frame. The
    // response decision also sees the whole address after a redirect, user name included, which
    // the redirect's navigation decision does not. No response is ever saved as a file.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        const auto& filter = self->options_.navigation_filter;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
            const bool refused = would_download(response_decision) ||
                                 (filter && webkit_response_policy_decision_is_main_frame_main_resource(response_decision) &&
                                  !filter(uri != nullptr ? uri : ""));
            if (!refused) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string url = uri != nullptr ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            if (self->options_.new_window_handler) self->options_.new_window_handler(url);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (filter && !filter(url) && !carries_its_content(scheme_of(url))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // A script's window opening comes here without a policy decision; it gets no view, and the
    // handler runs once this signal is over.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        if (self->options_.new_window_handler) {
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            post_to_main([handler = self->options_.new_window_handler, url = std::string(uri != nullptr ? uri : "")] {
                handler(url);
            });
        }
        return nullptr;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document subscribes anew.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebWindow*>(data)->subscriptions_.clear();
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        auto responder = std::make_shared<GtkResponder>(reply, jsc_value_get_context(value));
        std::string message;
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            message = text;
            g_free(text);
        }
        self->shell_.deliver_call(*self, message, std::move(responder));
        return TRUE;
    }

    GtkShell& shell_;
    WindowOptions options_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::map<std::string, std::set<std::uint64_t>> subscriptions_;
    std::uint64_t next_subscription_ = 0;
    // A place asked for and not yet reported back by X.
    std::optional<std::pair<int, int>> requested_;
};

Result<void> WebWindow::create() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // A window that no call can ever pass gets no message channel and a bridge without the key.
    const bool reachable = shell_.context().authority.reaches(options_.label);
    if (reachable) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler_name, nullptr);
        g_signal_connect(content, "script-message-with-reply-received::tessaline", G_CALLBACK(on_message), this);
    }
    WebKitUserScript* bridge = webkit_user_script_new(shell_.bridge_source(reachable).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // A window asked to show local pages; the script acts only in documents of their origin (which
    // srcdoc frames share, so no address pattern can select them).
    if (options_.secure_custom_scheme) {
        if (const auto media = shell_.media_script_for(options_.label); !media.empty()) {
            WebKitUserScript* carrier = webkit_user_script_new(media.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, carrier);
            webkit_user_script_unref(carrier);
        }
    }

    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
        "autoplay", options_.autoplay_without_gesture ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);

    // The program's own pages share one web process: a view related to another page view joins its process.
    // Other content (the viewer) keeps a process of its own.
    WebKitWebView* related = options_.url.kind == PageUrl::Kind::app ? static_cast<WebKitWebView*>(shell_.app_page_view()) : nullptr;
    view_ = related != nullptr
                ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                               "website-policies", policies, nullptr))
                : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context(),
                                               "user-content-manager", content, "website-policies", policies, nullptr));
    g_object_unref(content);
    g_object_unref(policies);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A script's window opening without a user gesture reaches the new-window handler too.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, options_.new_window_handler ? TRUE : FALSE);
    if (options_.timers_while_hidden) keep_timers_when_hidden(settings);

    if (options_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
        gtk_widget_set_app_paintable(window_, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), options_.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), options_.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), options_.skip_taskbar ? TRUE : FALSE);

    if (options_.inner_size) {
        const int w = static_cast<int>(std::lround(options_.inner_size->width));
        const int h = static_cast<int>(std::lround(options_.inner_size->height));
        gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
        if (!options_.resizable) fix_size(w, h);
    }
    if (options_.min_inner_size && options_.resizable) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::lround(options_.min_inner_size->width));
        hints.min_height = static_cast<int>(std::lround(options_.min_inner_size->height));
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options_.position) {
        gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(options_.position->x)),
                        static_cast<int>(std::lround(options_.position->y)));
    } else if (options_.center) {
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    }

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
    webkit_web_view_load_uri(view_, shell_.url_for(options_.url).c_str());
    // The first page view has started the web process of the program's own pages.
    if (options_.url.kind == PageUrl::Kind::app) shell_.own_pages_process_started();
    if (options_.visible) gtk_widget_show(window_);
    return success();
}

// ------------------------------------------------------------------------- shell

Result<void> GtkShell::init_toolkit() {
    set_main_thread(std::this_thread::get_id());
    // Still one thread: the environment may change safely only now.
    for (const auto& [name, value] : own_pages_process_options) setenv(name, value, 1);
    keep_relay_off_proxies();
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open an X11 display");
    return success();
}

GtkShell::GtkShell(config::AppContext context, ShellHandlers handlers)
    : context_(std::move(context)), handlers_(std::move(handlers)) {
    bridge_key_ = random_hex(16);
    dispatch_name_ = "__tessaline_event_" + random_hex(8);
    for (const auto script : context_.bridge_scripts) {
        std::string text(script);
        replace_all(text, "@TESSALINE_DISPATCH_NAME@", dispatch_name_);
        std::string keyless = text;
        replace_all(text, "@TESSALINE_BRIDGE_KEY@", bridge_key_);
        replace_all(keyless, "@TESSALINE_BRIDGE_KEY@", "");
        bridge_source_ += text;
        bridge_source_ += '\n';
        keyless_bridge_source_ += keyless;
        keyless_bridge_source_ += '\n';
    }

    if (context_.default_window_icon.rgba.size() ==
        static_cast<std::size_t>(context_.default_window_icon.width) * context_.default_window_icon.height * 4) {
        GBytes* bytes = g_bytes_new_static(context_.default_window_icon.rgba.data(), context_.default_window_icon.rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                    static_cast<int>(context_.default_window_icon.width),
                                                    static_cast<int>(context_.default_window_icon.height),
                                                    static_cast<int>(context_.default_window_icon.width * 4));
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
        g_bytes_unref(bytes);
    }

    WebKitWebContext* web = webkit_web_context_get_default();
    serving_shell = this;
    // The context is the process's own and outlives a shell: what is set on it is set once, and
    // its schemes are answered by the shell of the moment.
    static bool context_ready = false;
    if (!context_ready) {
        context_ready = true;
        webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
        webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, local_scheme);
        webkit_web_context_register_uri_scheme(
            web, app_scheme,
            [](WebKitURISchemeRequest* request, gpointer) {
                if (serving_shell != nullptr) serving_shell->serve_app_scheme(request);
                else refuse_request(request);
            },
            nullptr, nullptr);
        webkit_web_context_register_uri_scheme(
            web, local_scheme,
            [](WebKitURISchemeRequest* request, gpointer) {
                if (serving_shell != nullptr) serving_shell->serve_local_scheme(request);
                else refuse_request(request);
            },
            nullptr, nullptr);
        // The program saves nothing a page offers: every download ends before it writes a byte.
        g_signal_connect(web, "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                         nullptr);
    }
    web_context_ = web;
}

GtkShell::~GtkShell() {
    if (serving_shell == this) serving_shell = nullptr;
}

std::string GtkShell::url_for(const PageUrl& url) const {
    if (url.kind == PageUrl::Kind::external) return url.value;
    return std::string(app_scheme) + "://localhost/" + url.value;
}

namespace {

void answer_scheme(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                   const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
                   std::optional<StreamBody> streamed = std::nullopt) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (streamed && streamed->stream) {
        stream = istream_input_new(std::move(streamed->stream), streamed->length);
        length = static_cast<gint64>(streamed->length);
    } else {
        auto* owned = new std::string(std::move(body));
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        stream = g_memory_input_stream_new_from_bytes(bytes);
        length = static_cast<gint64>(g_bytes_get_size(bytes));
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void GtkShell::serve_app_scheme(void* raw) {
    auto* request = static_cast<WebKitURISchemeRequest*>(raw);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string key = path != nullptr ? path : "/";
    auto bytes = context_.assets->get(key);
    if (!bytes) {
        answer_scheme(request, 404, "text/plain; charset=utf-8", {}, "Not found");
        return;
    }
    const std::string type(content_type_for_path(key));
    const std::string policy =
        config::policy_with_hashes(context_.settings.content_security_policy, context_.assets->csp_hashes(key));
    answer_scheme(request, 200, type, {{"Content-Type", type}, {"Content-Security-Policy", policy}}, std::move(*bytes));
}

namespace {

// One request of the local scheme on its way through a thread of GLib's pool.
struct LocalRequest {
    SchemeHandler handler;
    WebKitURISchemeRequest* request;
    std::string label;
    std::string uri;
    std::string range;
    SchemeResponse response;
};

}  // namespace

void GtkShell::serve_local_scheme(void* raw) {
    auto* request = static_cast<WebKitURISchemeRequest*>(raw);
    if (!handlers_.local_scheme) {
        answer_scheme(request, 404, "text/plain; charset=utf-8", {}, "Not found");
        return;
    }
    std::string label;
    if (auto window = window_by_view(webkit_uri_scheme_request_get_web_view(request))) label = window->label();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = request_headers != nullptr ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
    auto* job = new LocalRequest{handlers_.local_scheme, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(label),
                                 uri != nullptr ? uri : "", range != nullptr ? range : "", {}};
    // The handler resolves paths and opens the file off the main thread; the answer is given
    // back on the main thread, where the task was made.
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* done = static_cast<LocalRequest*>(g_task_get_task_data(G_TASK(result)));
            std::string type;
            for (const auto& [name, value] : done->response.headers) {
                if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) type = value;
            }
            answer_scheme(done->request, done->response.status, type, done->response.headers,
                          std::move(done->response.body), std::move(done->response.stream));
        },
        nullptr);
    g_task_set_task_data(task, job, [](gpointer data) {
        auto* done = static_cast<LocalRequest*>(data);
        g_object_unref(done->request);
        delete done;
    });
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
        auto* work = static_cast<LocalRequest*>(data);
        work->response = work->handler(work->label, work->uri, work->range);
        g_task_return_boolean(running, TRUE);
    });
    g_object_unref(task);
}

void GtkShell::own_pages_process_started() {
    if (own_pages_process_started_) return;
    own_pages_process_started_ = true;
    for (const auto& [name, value] : own_pages_process_options) unsetenv(name);
}

void* GtkShell::app_page_view() {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, window] : windows_) {
        if (window->alive() && window->view() != nullptr && window->shows_app_page()) return window->view();
    }
    return nullptr;
}

std::string GtkShell::media_script_for(const std::string& label) {
    if (!handlers_.local_scheme) return {};
    if (!media_relay_) media_relay_ = std::make_unique<MediaRelay>(handlers_.local_scheme);
    const auto address = media_relay_->address_for(label);
    return address.empty() ? std::string() : media_relay_script(address);
}

std::shared_ptr<WebWindow> GtkShell::window_by_view(const void* view) {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, window] : windows_) {
        if (window->view() == view) return window;
    }
    return nullptr;
}

void GtkShell::forget_window(const std::string& label) {
    std::shared_ptr<WebWindow> gone;
    {
        std::lock_guard lock(windows_mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return;
        gone = std::move(it->second);
        windows_.erase(it);
    }
    // A window built later under the label gets a secret of its own.
    if (media_relay_) media_relay_->forget(label);
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    return it->second;
}

Result<std::shared_ptr<Window>> GtkShell::build_window(WindowOptions options) {
    return invoke_on_main([this, &options]() { return build_on_main(std::move(options)); });
}

Result<std::shared_ptr<Window>> GtkShell::build_on_main(WindowOptions options) {
    {
        std::lock_guard lock(windows_mutex_);
        if (windows_.count(options.label) != 0) return make_error("a window labelled \"" + options.label + "\" already exists");
    }
    auto window = std::make_shared<WebWindow>(*this, std::move(options));
    {
        std::lock_guard lock(windows_mutex_);
        windows_[window->label()] = window;
    }
    if (auto created = window->create(); !created) {
        forget_window(window->label());
        return std::move(created).take_error();
    }
    return std::shared_ptr<Window>(window);
}

void GtkShell::deliver_call(WebWindow& window, const std::string& message, std::shared_ptr<Responder> responder) {
    const auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("key") || !parsed["key"].is_string() ||
        parsed["key"].get<std::string>() != bridge_key_ || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        responder->reject("invalid page bridge message");
        return;
    }
    // The address of the document whose bridge sent the call, taken by the bridge before any
    // script of that document ran; the key vouches for it.
    const bool local = parsed.contains("page") && parsed["page"].is_string() &&
                       scheme_of(parsed["page"].get<std::string>()) == app_scheme;
    Invocation call;
    call.command = parsed["cmd"].get<std::string>();
    call.args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();
    call.window_label = window.label();
    call.responder = std::move(responder);

    if (!context_.authority.allows(call.command, call.window_label, local)) {
        call.responder->reject(call.command + " not allowed on window " + call.window_label);
        return;
    }
    if (call.command.rfind(config::shell_command_prefix, 0) == 0) {
        if (call.command == "plugin:event|listen") {
            if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string()) {
                call.responder->reject("invalid args `event` for command `listen`: expected a string");
                return;
            }
            const auto id = window.subscribe(call.args["event"].get<std::string>());
            call.responder->resolve(std::to_string(id));
            return;
        }
        if (call.command == "plugin:event|unlisten") {
            if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string() ||
                !call.args.contains("eventId") || !call.args["eventId"].is_number_unsigned()) {
                call.responder->reject("invalid args for command `unlisten`");
                return;
            }
            window.unsubscribe(call.args["event"].get<std::string>(), call.args["eventId"].get<std::uint64_t>());
            call.responder->resolve("null");
            return;
        }
        call.responder->reject("Command " + call.command + " not found");
        return;
    }
    if (!call.args.is_object()) {
        call.responder->reject("invalid args for command `" + call.command + "`: expected an object");
        return;
    }
    if (!handlers_.commands || !handlers_.commands(call)) {
        call.responder->reject("Command " + call.command + " not found");
    }
}

Result<void> GtkShell::emit(std::string_view event, const std::string& payload_json) {
    run_on_main([this, event = std::string(event), payload_json] { emit_on_main(nullptr, event, payload_json); });
    return success();
}

Result<void> GtkShell::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
    run_on_main([this, label = std::string(label), event = std::string(event), payload_json] {
        emit_on_main(&label, event, payload_json);
    });
    return success();
}

void GtkShell::emit_on_main(const std::string* only_label, const std::string& event, const std::string& payload_json) {
    std::vector<std::shared_ptr<WebWindow>> targets;
    {
        std::lock_guard lock(windows_mutex_);
        for (const auto& [label, window] : windows_) {
            if (only_label == nullptr || *only_label == label) targets.push_back(window);
        }
    }
    for (const auto& window : targets) {
        if (window->alive() && window->listens_to(event)) window->dispatch(event, payload_json);
    }
}

void GtkShell::run_on_main(std::function<void()> task) { post_to_main(std::move(task)); }

void GtkShell::exit(int code) {
    run_on_main([this, code] {
        exit_code_ = code;
        gtk_main_quit();
    });
}

// The window manager lists its windows bottom to top in _NET_CLIENT_LIST_STACKING; a change
// that puts one of the program's windows above its others is that window being brought forward.
void GtkShell::watch_stacking() {
    // Once a process, like the schemes: the root window outlives a shell.
    static bool watching = false;
    if (watching) return;
    watching = true;
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(
        root,
        [](GdkXEvent* raw, GdkEvent*, gpointer) -> GdkFilterReturn {
            const auto* event = static_cast<XEvent*>(raw);
            if (serving_shell != nullptr && event->type == PropertyNotify &&
                event->xproperty.atom ==
                    gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "_NET_CLIENT_LIST_STACKING")) {
                serving_shell->restacked();
            }
            return GDK_FILTER_CONTINUE;
        },
        nullptr);
}

void GtkShell::restacked() {
    GdkDisplay* display = gdk_display_get_default();
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), gdk_x11_get_default_root_xwindow(),
                           gdk_x11_get_xatom_by_name_for_display(display, "_NET_CLIENT_LIST_STACKING"), 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &rest, &data) != Success ||
        data == nullptr) {
        return;
    }
    std::vector<std::shared_ptr<WebWindow>> ours;
    {
        std::lock_guard lock(windows_mutex_);
        for (const auto& [label, window] : windows_) ours.push_back(window);
    }
    const auto* listed = reinterpret_cast<const unsigned long*>(data);
    std::vector<std::shared_ptr<WebWindow>> order;
    for (unsigned long i = 0; format == 32 && i < count; ++i) {
        for (const auto& window : ours) {
            if (window->xid() != 0 && window->xid() == listed[i]) order.push_back(window);
        }
    }
    XFree(data);
    std::vector<std::string> labels;
    for (const auto& window : order) labels.push_back(window->label());
    if (labels == stacking_) return;
    stacking_ = std::move(labels);
    if (!order.empty()) order.back()->brought_forward();
}

void GtkShell::start() {
    watch_stacking();
    for (const auto& settings : context_.settings.windows) {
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
        if (auto built = build_on_main(std::move(options)); !built) {
            std::fprintf(stderr, "Failed to setup app: %s\n", built.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
    }
    if (handlers_.setup) {
        if (auto ok = handlers_.setup(); !ok) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ok.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
    }
}

int GtkShell::run() {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            static_cast<GtkShell*>(data)->start();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    return exit_code_;
}

}  // namespace tessaline::shell::gtk
