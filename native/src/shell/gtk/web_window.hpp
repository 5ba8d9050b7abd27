#pragma once

// One window of the GTK shell: a GtkWindow holding a WebKitWebView. The shell keeps it while the
// GtkWindow lives; the core may hold it longer, and its operations then fail.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/speech.hpp"
#include "shell/gtk/window_drag.hpp"
#include "shell/gtk/window_shape.hpp"
#include "shell/shell.hpp"

namespace tessaline::shell::gtk {

struct WindowHost;

class WebWindow final : public Window, public BridgeCaller, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(WindowHost& shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {}
    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    const std::string& label() const override { return options_.label; }

    Result<PhysicalPosition> outer_position() override;
    Result<std::optional<Monitor>> current_monitor() override;
    Result<double> scale_factor() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<void> set_size(LogicalSize size) override;
    Result<void> set_position(LogicalPosition position) override;
    Result<LogicalPosition> move_for_drag(LogicalPosition asked) override;
    Result<void> set_always_on_top(bool on) override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> navigate(const std::string& url) override;
    Result<void> destroy() override;
    void pin_topmost() override;

    // Main thread only from here on.
    // Builds the GTK window and its web view from the options and starts loading the page.
    Result<void> create();
    // Lets go of the GTK objects and disconnects the handlers; the window itself is left to GTK.
    void release();
    [[nodiscard]] bool alive() const { return window_ != nullptr; }
    [[nodiscard]] WebKitWebView* view() const { return view_.get(); }
    [[nodiscard]] GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_.get()) : nullptr; }
    [[nodiscard]] bool shows_app_page() const { return options_.url.kind == PageUrl::Kind::app; }
    // The X window the window manager lists, once the window is mapped.
    [[nodiscard]] unsigned long xid() const;
    void brought_forward() {
        if (options_.brought_forward) options_.brought_forward();
    }
    // The local scheme serves this window only for pages of its own: anything while its top
    // document is a local page (or one of the program's own, which the handler refuses itself),
    // else only a page to be navigated to, which the response decision lets show only as the top
    // document or in a frame of such a page.
    [[nodiscard]] bool takes_local_request(bool navigation) const { return own_top_ || navigation; }
    // The media relay serves it only while its top document is a local page. Any thread.
    [[nodiscard]] bool shows_local_page() const { return local_top_; }
    [[nodiscard]] bool listens_to(const std::string& event) const;
    std::uint64_t subscribe(const std::string& event) override;
    void unsubscribe(const std::string& event, std::uint64_t id) override;
    void dispatch(const std::string& event, const std::string& payload_json);
    // Tells the page's bridge, unless it holds that already (Shell::set_standing_answer).
    void set_standing_answer(const std::string& command, std::optional<std::string> answer_json,
                             std::chrono::milliseconds refresh);
    // A call of `command` reached native code from a bridge that held the standing answer of
    // that version (0: none).
    void page_holds(const std::string& command, std::uint64_t version) override;

private:
    void fix_size(int w, int h);
    // The script that carries local media through the relay, with a secret of the window's own.
    void install_media_script();
    void remove_media_script();

    template <class T, class F>
    Result<T> on_main_alive(F&& f);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

    WindowHost& shell_;
    WindowOptions options_;
    GPtr<GtkWidget> window_;
    GPtr<WebKitWebView> view_;
    GPtr<WebKitUserContentManager> content_;
    GPtr<WebKitUserScript> media_script_;
    // Reading aloud, for the program's own pages.
    std::unique_ptr<SpeechChannel> speech_;
    // Set as the top frame commits a document: whether it is a local page; whether it is that or
    // one of the program's own pages.
    std::atomic<bool> local_top_{false};
    bool own_top_ = false;
    // Connected to the window, its view and the view's content manager.
    SignalHandlers handlers_;
    std::map<std::string, std::set<std::uint64_t>> subscriptions_;
    std::uint64_t next_subscription_ = 0;
    // The standing answers by command: the last one told (nullopt: withdrawn), its version, the
    // version the page's bridge holds as far as native code knows, and its refresh.
    struct Standing {
        std::optional<std::string> answer;
        std::chrono::milliseconds refresh{0};
        std::uint64_t version = 0;
        std::uint64_t page_version = 0;
    };
    std::map<std::string, Standing, std::less<>> standing_;
    std::uint64_t next_standing_ = 0;
    // The outline kept on a screen without a compositor; the drags its page begins.
    std::unique_ptr<ShapeKeeper> shape_;
    std::unique_ptr<PointerDrag> drag_;
    // A place asked for and not yet reported back by X.
    std::optional<std::pair<int, int>> requested_;
};

}  // namespace tessaline::shell::gtk
