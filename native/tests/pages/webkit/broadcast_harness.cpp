// The real broadcast page in the real shell's broadcast window, under a display, with a scripted
// native side that a test drives through standard input and output, one JSON object a line.
//
// In:  {"id":1,"op":"deliver","messages":[...]}  queue as native code would: show the window for a
//                                                   notice or live audio, then "broadcast-incoming"
//      {"id":2,"op":"queue","messages":[...]}    queue only, the page finds them on its cycle
//      {"id":3,"op":"calls"}                      the page's calls so far, each with its time
//      {"id":4,"op":"visible"}                    whether the window is shown
//      {"id":5,"op":"eval","body":"return 1"}    an async function body run in the page
//      {"id":6,"op":"reset"}                      hide the window, forget queue and calls, load the
//                                                   page afresh; answered once it drained again
//      {"id":7,"op":"quit"}
// Out: {"event":"ready"} once the page drained for the first time, then {"id":…,"value":…} or
//      {"id":…,"error":"…"} for each request.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/windows.hpp"
#include "app_context.hpp"
#include "assets.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using nlohmann::json;

std::int64_t now_ms() { return g_get_real_time() / 1000; }

void say(const json& line) {
    const auto text = line.dump();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Harness {
public:
    void attach(shell::gtk::GtkShell& shell) { shell_ = &shell; }

    bool command(shell::Invocation& call) {
        calls_.push_back({{"name", call.command}, {"args", call.args}, {"at", now_ms()}});
        if (call.command == "broadcast_drain") {
            json list = json::array();
            for (auto& message : inbox_) list.push_back(std::move(message));
            inbox_.clear();
            call.responder->resolve(list.dump());
            if (!ready_) {
                ready_ = true;
                say({{"event", "ready"}});
            }
            // The old document may drain once more before it goes; the new one answers the reset.
            if (!reset_id_.is_null() && !reloading_) {
                say({{"id", reset_id_}, {"value", nullptr}});
                reset_id_ = nullptr;
            }
            return true;
        }
        if (call.command == "broadcast_visibility") {
            const bool visible = call.args.value("visible", false);
            auto result = visible ? show() : window()->hide();
            if (result) call.responder->resolve("null");
            else call.responder->reject(result.error());
            return true;
        }
        if (call.command == "broadcast_ack") {
            call.responder->resolve("null");
            return true;
        }
        return false;
    }

    void request(const std::string& line) {
        const auto in = json::parse(line, nullptr, false);
        if (!in.is_object()) return;
        const json id = in.value("id", json());
        const std::string op = in.value("op", "");
        if (op == "deliver" || op == "queue") {
            bool wanted = false;
            for (const auto& message : in.value("messages", json::array())) {
                // The page's side of what native code shows the window for.
                const auto type = message.is_object() ? message.value("type", json()) : json();
                if (type == "live") wanted = true;
                if (type == "text" && !(message.contains("display") && message["display"] == false)) wanted = true;
                inbox_.push_back(message);
            }
            if (op == "deliver") {
                if (wanted) (void)show();
                (void)shell_->emit_to(broadcast_label, "broadcast-incoming", "null");
            }
            say({{"id", id}, {"value", nullptr}});
        } else if (op == "calls") {
            say({{"id", id}, {"value", calls_}});
        } else if (op == "visible") {
            const auto visible = window()->is_visible();
            say({{"id", id}, {"value", visible.ok() && *visible}});
        } else if (op == "eval") {
            evaluate(id, in.value("body", ""));
        } else if (op == "reset") {
            (void)window()->hide();
            inbox_.clear();
            calls_ = json::array();
            reset_id_ = id;
            if (WebKitWebView* view = broadcast_view()) {
                if (!watching_loads_) {
                    watching_loads_ = true;
                    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
                }
                reloading_ = true;
                webkit_web_view_reload(view);
            }
        } else if (op == "quit") {
            say({{"id", id}, {"value", nullptr}});
            shell_->exit(0);
        } else {
            say({{"id", id}, {"error", "unknown op " + op}});
        }
    }

private:
    std::shared_ptr<shell::Window> window() { return shell_->get_window(broadcast_label); }

    Result<void> show() {
        auto w = window();
        if (auto r = w->show(); !r) return r;
        if (auto r = w->set_always_on_top(true); !r) return r;
        (void)w->set_focus();
        return success();
    }

    // The shell keeps its web views to itself; the harness finds the one in the broadcast window.
    static WebKitWebView* broadcast_view() {
        GList* toplevels = gtk_window_list_toplevels();
        WebKitWebView* found = nullptr;
        for (GList* it = toplevels; it != nullptr && found == nullptr; it = it->next) {
            auto* window = GTK_WINDOW(it->data);
            const char* title = gtk_window_get_title(window);
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
            if (title != nullptr && std::string(title) == "课堂广播" && child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
                found = WEBKIT_WEB_VIEW(child);
            }
        }
        g_list_free(toplevels);
        return found;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<Harness*>(data)->reloading_ = false;
    }

    static void evaluate(const json& id, const std::string& body) {
        WebKitWebView* view = broadcast_view();
        if (view == nullptr) {
            say({{"id", id}, {"error", "no broadcast view"}});
            return;
        }
        auto* pending = new json(id);
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<json> request_id(static_cast<json*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    say({{"id", *request_id}, {"error", error != nullptr ? error->message : "no value"}});
                    if (error != nullptr) g_error_free(error);
                    return;
                }
                json out = nullptr;
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    if (text != nullptr) {
                        out = json::parse(text, nullptr, false);
                        g_free(text);
                    }
                }
                g_object_unref(value);
                say({{"id", *request_id}, {"value", out}});
            },
            pending);
    }

    shell::gtk::GtkShell* shell_ = nullptr;
    std::deque<json> inbox_;
    json calls_ = json::array();
    bool ready_ = false;
    json reset_id_;
    bool reloading_ = false;
    bool watching_loads_ = false;
};

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
    auto* harness = static_cast<Harness*>(data);
    if ((condition & G_IO_IN) != 0) {
        gchar* line = nullptr;
        gsize length = 0;
        const auto status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_NORMAL && line != nullptr) {
            harness->request(std::string(line, length));
            g_free(line);
            return G_SOURCE_CONTINUE;
        }
        g_free(line);
        if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    }
    // The test went away: so does the harness.
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace
}  // namespace tessaline

int main() {
    using namespace tessaline;
    if (auto ok = shell::gtk::GtkShell::init_toolkit(); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().c_str());
        return 2;
    }
    Harness harness;
    auto context = config::build_app_context(embedded_asset_table(), "https://service.test");
    // Only the broadcast window, built as the program builds it.
    context.settings.windows.clear();
    shell::gtk::GtkShell* shell_ptr = nullptr;
    shell::gtk::ShellHandlers handlers;
    handlers.commands = [&harness](shell::Invocation& call) { return harness.command(call); };
    handlers.setup = [&shell_ptr]() -> Result<void> {
        auto options = broadcast_window_options();
        options.close_requested = [&shell_ptr] {
            if (auto window = shell_ptr->get_window(broadcast_label)) (void)window->hide();
            return true;
        };
        auto built = shell_ptr->build_window(std::move(options));
        if (!built) return std::move(built).take_error();
        return success();
    };
    shell::gtk::GtkShell shell(std::move(context), std::move(handlers));
    shell_ptr = &shell;
    harness.attach(shell);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(input, nullptr, nullptr);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &harness);
    const int code = shell.run();
    g_io_channel_unref(input);
    return code;
}
