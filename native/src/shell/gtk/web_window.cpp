#include "shell/gtk/web_window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "base/report.hpp"
#include "platform/linux/main_thread.hpp"
#include "shell/gtk/context_menu.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/window_host.hpp"

namespace tessaline::shell::gtk {
namespace {

constexpr const char* message_handler_name = "tessaline";

// Addresses whose content travels with them: no request leaves the page for them, and WebKit
// lets the top frame reach them only through a response decision, where the frame is known.
bool carries_its_content(const std::string& scheme) { return scheme == "about" || scheme == "data" || scheme == "blob"; }

// The address every page of the program's own begins with.
const std::string& own_pages_prefix() {
    static const std::string prefix = std::string(app_scheme) + "://localhost/";
    return prefix;
}

bool is_local_page(const char* uri) { return uri != nullptr && scheme_of(uri) == local_scheme; }

// The response would be saved as a file rather than shown.
bool would_download(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) return false;
    char* raw = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &raw, nullptr)) return false;
    const GText disposition(raw);
    return disposition != nullptr && g_ascii_strcasecmp(disposition.get(), "attachment") == 0;
}

// WebKit slows the timers of a hidden page to about one a second. Its switch for that is one of
// the engine's internal features, found by name; a version without it keeps its own behaviour.
void keep_timers_when_hidden(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    const auto features = adopt(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
#else
    (void)settings;
#endif
}

}  // namespace

WebWindow::~WebWindow() {
    // Released on the main thread already when its window was destroyed or its shell ended; the
    // shell holds every window until then.
    release();
}

template <class T, class F>
Result<T> WebWindow::on_main_alive(F&& f) {
    auto self = shared_from_this();
    return platform::invoke_on_main([self, &f]() -> Result<T> {
        if (!self->alive()) return make_error("window \"" + self->label() + "\" no longer exists");
        return f();
    });
}

Result<PhysicalPosition> WebWindow::outer_position() {
    return on_main_alive<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
        int x = 0;
        int y = 0;
        if (requested_) {
            x = requested_->first;
            y = requested_->second;
        } else {
            gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
        }
        const int s = gtk_widget_get_scale_factor(window_.get());
        return PhysicalPosition{x * s, y * s};
    });
}

Result<std::optional<Monitor>> WebWindow::current_monitor() {
    return on_main_alive<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
        GtkWidget* window = window_.get();
        GdkDisplay* display = gtk_widget_get_display(window);
        GdkMonitor* monitor = nullptr;
        GdkWindow* gdk_window = gtk_widget_get_window(window);
        if (gdk_window != nullptr && gtk_widget_get_mapped(window)) {
            monitor = gdk_display_get_monitor_at_window(display, gdk_window);
        } else {
            int x = 0;
            int y = 0;
            gtk_window_get_position(GTK_WINDOW(window), &x, &y);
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

Result<double> WebWindow::scale_factor() {
    return on_main_alive<double>(
        [this]() -> Result<double> { return static_cast<double>(gtk_widget_get_scale_factor(window_.get())); });
}

Result<bool> WebWindow::is_visible() {
    return on_main_alive<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_.get()) != FALSE; });
}

Result<bool> WebWindow::is_minimized() {
    return on_main_alive<bool>([this]() -> Result<bool> {
        GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
        if (gdk_window == nullptr) return false;
        return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

Result<void> WebWindow::set_size(LogicalSize size) {
    return on_main_alive<void>([this, size]() -> Result<void> {
        const int w = static_cast<int>(std::lround(size.width));
        const int h = static_cast<int>(std::lround(size.height));
        if (!options_.resizable) fix_size(w, h);
        gtk_window_resize(GTK_WINDOW(window_.get()), w, h);
        return success();
    });
}

Result<void> WebWindow::set_position(LogicalPosition position) {
    return on_main_alive<void>([this, position]() -> Result<void> {
        const int x = static_cast<int>(std::lround(position.x));
        const int y = static_cast<int>(std::lround(position.y));
        gtk_window_move(GTK_WINDOW(window_.get()), x, y);
        // A window manager moves the window when it gets to the request; until then X still
        // reports the old place, so the requested one stands.
        requested_ = std::pair{x, y};
        return success();
    });
}

Result<LogicalPosition> WebWindow::move_for_drag(LogicalPosition asked) {
    return on_main_alive<LogicalPosition>([this, asked]() -> Result<LogicalPosition> {
        const auto placed = drag_ ? drag_->place_for_drag() : std::nullopt;
        if (!placed) {
            if (auto r = set_position(asked); !r) return std::move(r).take_error();
            return asked;
        }
        requested_ = *placed;
        return LogicalPosition{static_cast<double>(placed->first), static_cast<double>(placed->second)};
    });
}

Result<void> WebWindow::set_always_on_top(bool on) {
    return on_main_alive<void>([this, on]() -> Result<void> {
        gtk_window_set_keep_above(GTK_WINDOW(window_.get()), on ? TRUE : FALSE);
        return success();
    });
}

Result<void> WebWindow::show() {
    return on_main_alive<void>([this]() -> Result<void> {
        gtk_widget_show(window_.get());
        return success();
    });
}

Result<void> WebWindow::hide() {
    return on_main_alive<void>([this]() -> Result<void> {
        gtk_widget_hide(window_.get());
        return success();
    });
}

Result<void> WebWindow::unminimize() {
    return on_main_alive<void>([this]() -> Result<void> {
        gtk_window_deiconify(GTK_WINDOW(window_.get()));
        return success();
    });
}

Result<void> WebWindow::set_focus() {
    return on_main_alive<void>([this]() -> Result<void> {
        gtk_window_present(GTK_WINDOW(window_.get()));
        return success();
    });
}

Result<void> WebWindow::navigate(const std::string& url) {
    return on_main_alive<void>([this, url]() -> Result<void> {
        webkit_web_view_load_uri(view_.get(), url.c_str());
        return success();
    });
}

Result<void> WebWindow::destroy() {
    return on_main_alive<void>([this]() -> Result<void> {
        gtk_widget_destroy(window_.get());
        return success();
    });
}

// A raise request: the window manager restacks the window at the top of its layer (the
// always-on-top band) without focusing it; without a window manager X raises it itself.
void WebWindow::pin_topmost() {
    (void)on_main_alive<void>([this]() -> Result<void> {
        if (GdkWindow* gdk_window = gtk_widget_get_window(window_.get())) gdk_window_raise(gdk_window);
        return success();
    });
}

unsigned long WebWindow::xid() const {
    if (window_ == nullptr || !gtk_widget_get_mapped(window_.get())) return 0;
    GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
    return gdk_window != nullptr ? GDK_WINDOW_XID(gdk_window) : 0;
}

bool WebWindow::listens_to(const std::string& event) const {
    const auto it = subscriptions_.find(event);
    return it != subscriptions_.end() && !it->second.empty();
}

std::uint64_t WebWindow::subscribe(const std::string& event) {
    const auto id = ++next_subscription_;
    subscriptions_[event].insert(id);
    return id;
}

void WebWindow::unsubscribe(const std::string& event, std::uint64_t id) {
    const auto it = subscriptions_.find(event);
    if (it != subscriptions_.end()) it->second.erase(id);
}

void WebWindow::dispatch(const std::string& event, const std::string& payload_json) {
    const std::string script = shell_.bridge.event_script(event, payload_json);
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebWindow::set_standing_answer(const std::string& command, std::optional<std::string> answer_json,
                                    std::chrono::milliseconds refresh) {
    if (view_ == nullptr) return;
    Standing& standing = standing_[command];
    // Every drain that finds the queue empty says so again: only a change, or a bridge that
    // lacks what was told (a new document, a lost script), costs a message to the page.
    if (standing.version != 0 && standing.page_version == standing.version && standing.answer == answer_json &&
        standing.refresh == refresh) {
        return;
    }
    standing.answer = std::move(answer_json);
    standing.refresh = refresh;
    standing.version = ++next_standing_;
    standing.page_version = standing.version;
    const std::string script = shell_.bridge.standing_script(command, standing.answer, standing.version, refresh);
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebWindow::page_holds(const std::string& command, std::uint64_t version) {
    const auto it = standing_.find(command);
    if (it != standing_.end()) it->second.page_version = version;
}

void WebWindow::release() {
    handlers_.disconnect();
    speech_.reset();
    drag_.reset();
    shape_.reset();
    media_script_.reset();
    content_.reset();
    view_.reset();
    window_.reset();
}

void WebWindow::install_media_script() {
    if (media_script_ || !options_.secure_custom_scheme || !content_) return;
    const auto media = shell_.media_script_for(options_.label);
    if (media.empty()) return;
    media_script_ = adopt(webkit_user_script_new(media.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), media_script_.get());
}

void WebWindow::remove_media_script() {
    if (media_script_ && content_) webkit_user_content_manager_remove_script(content_.get(), media_script_.get());
    media_script_.reset();
    shell_.forget_media(options_.label);
}

// A window the user may not resize is one whose minimum and maximum sizes are the same;
// GTK's own non-resizable mode would not let the program shrink it again.
void WebWindow::fix_size(int w, int h) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = w;
    hints.min_height = hints.max_height = h;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_.get()), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Result<void> WebWindow::create() {
    // A window of the program's own pages never leaves them: not for a link dropped on it, not
    // for a script of its page.
    if (options_.url.kind == PageUrl::Kind::app && !options_.navigation_filter) {
        options_.navigation_filter = [](const std::string& url) { return url.starts_with(own_pages_prefix()); };
    }
    // GTK keeps a toplevel window until it is destroyed; the reference taken here keeps the
    // object (not the window) until release().
    window_ = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_title(window, options_.title.c_str());

    content_ = adopt(webkit_user_content_manager_new());
    WebKitUserContentManager* content = content_.get();
    // A window that no call can ever pass gets no message channel and a bridge without the key.
    const bool reachable = shell_.context.authority.reaches(options_.label);
    if (reachable) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler_name, nullptr);
        handlers_.connect(content, "script-message-with-reply-received::tessaline", G_CALLBACK(on_message), this);
    }
    const auto bridge = adopt(webkit_user_script_new(shell_.bridge.script(reachable).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, bridge.get());
    // A window asked to show local pages; the script acts only in documents of their origin whose
    // top document is a local page too (srcdoc frames share the origin, so no address pattern
    // can select them).
    if (is_local_page(shell_.url_for(options_.url).c_str())) install_media_script();

    const auto policies = adopt(webkit_website_policies_new_with_policies(
        "autoplay", options_.autoplay_without_gesture ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr));

    // The program's own pages share one web process: a view related to another page view joins its process.
    // Other content (the viewer) keeps a process of its own.
    WebKitWebView* related = options_.url.kind == PageUrl::Kind::app ? shell_.app_page_view() : nullptr;
    view_ = adopt_floating(
        related != nullptr
            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                           content, "website-policies", policies.get(), nullptr))
            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context.get(),
                                           "user-content-manager", content, "website-policies", policies.get(), nullptr)));
    WebKitWebView* view = view_.get();
    if (options_.url.kind == PageUrl::Kind::app) speech_ = std::make_unique<SpeechChannel>(view, content);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A script's window opening without a user gesture reaches the new-window handler too.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, options_.new_window_handler ? TRUE : FALSE);
    if (options_.timers_while_hidden) keep_timers_when_hidden(settings);

    if (options_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_.get());
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_.get(), rgba);
        gtk_widget_set_app_paintable(window_.get(), TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    gtk_window_set_decorated(window, options_.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(window, options_.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, options_.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window, options_.skip_taskbar ? TRUE : FALSE);

    if (options_.inner_size) {
        const int w = static_cast<int>(std::lround(options_.inner_size->width));
        const int h = static_cast<int>(std::lround(options_.inner_size->height));
        gtk_window_set_default_size(window, w, h);
        if (!options_.resizable) fix_size(w, h);
    }
    if (options_.min_inner_size && options_.resizable) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::lround(options_.min_inner_size->width));
        hints.min_height = static_cast<int>(std::lround(options_.min_inner_size->height));
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options_.position) {
        gtk_window_move(window, static_cast<int>(std::lround(options_.position->x)),
                        static_cast<int>(std::lround(options_.position->y)));
    } else if (options_.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    handlers_.connect(window, "delete-event", G_CALLBACK(on_delete), this);
    handlers_.connect(window, "destroy", G_CALLBACK(on_destroy), this);
    handlers_.connect(window, "configure-event", G_CALLBACK(on_configure), this);
    handlers_.connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    handlers_.connect(view, "create", G_CALLBACK(on_create), this);
    handlers_.connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    limit_context_menu(view, options_.url.kind == PageUrl::Kind::app, handlers_);

    if (options_.transparent && options_.shape) shape_ = std::make_unique<ShapeKeeper>(window_.get(), options_.shape);
    if (options_.url.kind == PageUrl::Kind::app) drag_ = std::make_unique<PointerDrag>(window_.get(), GTK_WIDGET(view));

    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(window_.get());
    webkit_web_view_load_uri(view, shell_.url_for(options_.url).c_str());
    // The first page view has started the web process of the program's own pages.
    if (options_.url.kind == PageUrl::Kind::app) shell_.own_pages_process_started();
    if (options_.visible) gtk_widget_show(window_.get());
    return success();
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    return call_reporting(
        "a window's close request", [&]() -> gboolean {
            auto* self = static_cast<WebWindow*>(data);
            if (self->options_.close_requested && self->options_.close_requested()) return TRUE;
            return FALSE;
        },
        FALSE);
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (self->requested_) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(self->window_.get()), &x, &y);
        if (std::pair{x, y} == *self->requested_) self->requested_.reset();
    }
    return FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    auto keep = self->shared_from_this();
    self->release();
    self->shell_.forget_window(self->label());
}

// The navigation filter guards the top frame. WebKit does not say at a navigation decision
// whether it is the top frame's, only at its response: an address the filter refuses is
// refused at once, unless it carries its content with it (about:, data:, blob:, which frames
// of an allowed page use); the response decision then refuses it for the top frame. The
// response decision also sees the whole address after a redirect, user name included, which
// the redirect's navigation decision does not. No response is ever saved as a file.
gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    try {
        auto* self = static_cast<WebWindow*>(data);
        const auto& filter = self->options_.navigation_filter;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
            const bool top = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
            const bool local = is_local_page(uri);
            // A local page shows as the top document, or in a frame of a local page (or of one of the
            // program's own); never inside another site's page.
            const bool refused = would_download(response_decision) || (filter && top && !filter(uri != nullptr ? uri : "")) ||
                                 (local && !top && !self->own_top_);
            if (!refused) {
                if (local && top) self->install_media_script();
                return FALSE;
            }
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
    } catch (...) {
        // Refused: a filter that failed allowed nothing.
        report_current_exception("a window's navigation decision");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

// A script's window opening comes here without a policy decision; it gets no view, and the
// handler runs once this signal is over.
GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (self->options_.new_window_handler) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        platform::post_to_main([handler = self->options_.new_window_handler, url = std::string(uri != nullptr ? uri : "")] {
            handler(url);
        });
    }
    return nullptr;
}

// What the top frame shows decides what the local scheme and the relay serve this window: a
// top document of another site ends the relay's secret and the media script (a local page to be
// shown makes new ones at its response, before its document begins).
void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<WebWindow*>(data);
    // A new document subscribes anew, and its bridge holds no standing answer.
    self->subscriptions_.clear();
    if (self->speech_) self->speech_->page_changed();
    for (auto& [command, standing] : self->standing_) standing.page_version = 0;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string scheme = scheme_of(uri != nullptr ? uri : "");
    self->local_top_ = scheme == local_scheme;
    self->own_top_ = self->local_top_ || scheme == app_scheme;
    if (!self->local_top_) self->remove_media_script();
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    return call_reporting(
        "a page bridge call", [&]() -> gboolean {
            auto* self = static_cast<WebWindow*>(data);
            auto responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
            std::string message;
            if (jsc_value_is_string(value)) message = GText(jsc_value_to_string(value)).get();
            self->shell_.bridge.deliver(*self, message, std::move(responder));
            return TRUE;
        },
        TRUE);
}

}  // namespace tessaline::shell::gtk
