// The engine's context menu in the real shell under a display, opened by a real right-click
// (xdotool): the program's own pages show none, so its Reload cannot throw their state away;
// the viewer keeps the items of a web page, without those that download or open a window.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "assets.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace tessaline {
namespace {

// Builds the program's windows and a viewer in one process, right-clicks in them through the X
// server and reads the menu back from GTK's own widgets. The setup handler places the windows at
// fixed screen points; a one-time idle callback then does the checking inside the running shell,
// turning the main loop by hand whenever it has to wait. Clicks are aimed at screen coordinates,
// so window positions, page layout and click points must change together. The page below is three
// bands of 100 px each: a link, an image and empty space.
constexpr const char* viewer_page =
    "<!doctype html><meta charset=utf-8><title>lesson</title>"
    "<body style='margin:0'><a id=link href='https://example.test/next' style='display:block;height:100px'>next</a>"
    "<img id=picture alt='' style='display:block;width:100px;height:100px' "
    "src='data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22 width=%22100%22 height=%22100%22%3E"
    "%3Crect width=%22100%22 height=%22100%22 fill=%22red%22/%3E%3C/svg%3E'>"
    "<div style='height:100px'></div></body>";

// Runs the main loop until `done` or the time is up.
bool pump_until(const std::function<bool()>& done, int ms) {
    // The deadline is in microseconds, so 300 ms becomes 300000. It is looked at between calls of
    // `done` only, so a `done` that pumps the loop itself can overrun it.
    const gint64 deadline = g_get_monotonic_time() + ms * 1000LL;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        // Does not block when nothing is pending, otherwise a quiet loop would hold up both the
        // condition and the deadline; the 2 ms sleep keeps the wait from spinning.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}
// The condition is never met, so this runs the loop for the full time and the false result means
// nothing.
void pump(int ms) { (void)pump_until([] { return false; }, ms); }

// Blocks until the tool has ended, and the main loop stands still meanwhile: the windows see the
// input only once the caller pumps afterwards. The argument array borrows the strings of `args`
// and must end in a null pointer.
void xdotool(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"xdotool"};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
}

// Finds the web view by the title of its window, which is why each window of the test has its own
// title. The result is borrowed from the window; null means no such window, or one whose child is
// not a web view.
WebKitWebView* view_titled(const std::string& wanted) {
    GList* toplevels = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* it = toplevels; it != nullptr && found == nullptr; it = it->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        if (title != nullptr && wanted == title && child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    // Only the list belongs to the caller, not the windows in it.
    g_list_free(toplevels);
    return found;
}

// The items of the context menu on screen (mnemonic marks taken out), or nothing without one.
std::optional<std::vector<std::string>> menu_on_screen() {
    std::optional<std::vector<std::string>> items;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        // GTK shows a menu as the child of a popup window of its own, and that window can outlive
        // the menu's closing, hidden; without the visibility check an old menu could count as
        // open.
        if (gtk_window_get_window_type(window) != GTK_WINDOW_POPUP || !gtk_widget_get_visible(GTK_WIDGET(window)) ||
            child == nullptr || !GTK_IS_MENU(child)) {
            continue;
        }
        // Set before any item is read, so a menu without items gives an empty list, distinct from
        // no menu at all. With several menus open, the last one in the list wins.
        items.emplace();
        GList* entries = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* entry = entries; entry != nullptr; entry = entry->next) {
            if (!GTK_IS_MENU_ITEM(entry->data) || GTK_IS_SEPARATOR_MENU_ITEM(entry->data)) continue;
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data));
            std::string text = label != nullptr ? label : "";
            // Takes out every underscore, so "_Reload" compares equal to "Reload".
            text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
            items->push_back(text);
        }
        g_list_free(entries);
    }
    g_list_free(toplevels);
    return items;
}

// Runs `script` in the view and gives its value as JSON text.
std::string evaluate(WebKitWebView* view, const std::string& script) {
    struct Answer {
        bool done = false;
        std::string json;
    } answer;
    // The answer arrives through the main loop, so the call only starts the script and the pumping
    // below lets the callback fill `answer`.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Answer*>(data);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            // Null when the script threw. That, and a value without a JSON form such as undefined,
            // leaves the text empty; a string comes back with its quotes.
            if (value != nullptr) {
                char* text = jsc_value_to_json(value, 0);
                out->json = text != nullptr ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            out->done = true;
        },
        &answer);
    pump_until([&answer] { return answer.done; }, 10000);
    return answer.json;
}

// A window's title, to find its view, and the screen point to click in it.
struct Placed {
    std::string title;
    int x;
    int y;
};

// A right-click at the place; then what a user does who picks Reload by its key, and Escape.
std::optional<std::vector<std::string>> right_click(int x, int y, bool pick_reload) {
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    pump(300);
    xdotool({"click", "3"});
    std::optional<std::vector<std::string>> menu;
    // The assignment keeps the list from the moment the menu appeared, before any key can close
    // it. Where no menu is expected, the whole 1500 ms pass.
    pump_until([&menu] { return (menu = menu_on_screen()).has_value(); }, 1500);
    // Pressed whether or not a menu was seen, so a page that still offers Reload would act on it.
    if (pick_reload) xdotool({"key", "r"});
    pump(300);
    // Closes whatever menu is left, so that the next click does not meet it; the wait after it
    // also gives a reload time to show.
    xdotool({"key", "Escape"});
    pump(700);
    return menu;
}

class ContextMenus : public ::testing::Test {
protected:
    // The toolkit has to be up before a shell or window is made.
    static void SetUpTestSuite() { ASSERT_TRUE(shell::gtk::GtkShell::init_toolkit().ok()); }
};

TEST_F(ContextMenus, OwnPagesShowNoneAndKeepTheirStateTheViewerKeepsAPagesItemsOnly) {
    auto context = config::build_app_context(embedded_asset_table(), "https://service.test");
    // No windows from the settings: those built in `setup` are the only ones asked for, at known
    // places.
    context.settings.windows.clear();
    // The handlers capture this by reference before the shell exists; it must be set before `run`,
    // since `setup` builds windows through it.
    shell::gtk::GtkShell* shell_ptr = nullptr;
    std::vector<Placed> own;
    bool viewer_loaded = false;

    shell::gtk::ShellHandlers handlers;
    handlers.commands = [](shell::Invocation&) { return false; };
    handlers.local_scheme = [](const std::string&, const std::string&, const std::string&) {
        return shell::SchemeResponse{200, {{"content-type", "text/html; charset=utf-8"}}, viewer_page, std::nullopt};
    };
    handlers.setup = [&]() -> Result<void> {
        // Each of the program's pages, as its window shows it, side by side.
        const std::pair<const char*, const char*> pages[] = {{"main", "index.html"}, {"timer", "timer.html"}, {"broadcast", "broadcast.html"}};
        // Windows 400 wide at steps of 420 start at 0, 420 and 840, with their centres at 200, 620
        // and 1040. With the viewer below them, the display needs at least 1240 by 700 pixels, at
        // scale 1.
        int x = 0;
        for (const auto& [label, page] : pages) {
            shell::WindowOptions options;
            options.label = label;
            options.url = shell::PageUrl::app_page(page);
            options.title = std::string("own ") + label;
            options.inner_size = shell::LogicalSize{400, 300};
            options.position = shell::LogicalPosition{static_cast<double>(x), 0};
            // Without a title bar the page starts at the window's own corner, which the click
            // points count on.
            options.decorations = false;
            // Must come before `options` is moved into `build_window`, as it copies the title.
            own.push_back({options.title, x + 200, 150});
            x += 420;
            if (auto built = shell_ptr->build_window(std::move(options)); !built) return std::move(built).take_error();
        }
        shell::WindowOptions viewer;
        viewer.label = "viewer";
        viewer.url = shell::PageUrl::external("tessaline-local://localhost/lesson.html");
        viewer.title = "viewer";
        viewer.inner_size = shell::LogicalSize{400, 300};
        viewer.position = shell::LogicalPosition{0, 400};
        viewer.decorations = false;
        viewer.navigation_filter = [](const std::string& url) { return url.starts_with("tessaline-local:"); };
        viewer.new_window_handler = [](const std::string&) {};
        if (auto built = shell_ptr->build_window(std::move(viewer)); !built) return std::move(built).take_error();
        return success();
    };
    shell::gtk::GtkShell shell(std::move(context), std::move(handlers));
    shell_ptr = &shell;

    // Queued before `run`, so it fires once the loop is turning. GLib does not dispatch a source
    // again while it is running, so the nested pumping cannot restart the checks. The function
    // lives on the heap until the destroy callback deletes it.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>([&] {
            for (const auto& window : own) {
                SCOPED_TRACE(window.title);
                WebKitWebView* view = view_titled(window.title);
                // A failed ASSERT leaves this function only, skipping the `exit` at its end; the
                // timeout below then ends the run.
                ASSERT_NE(view, nullptr);
                ASSERT_TRUE(pump_until([view] { return !webkit_web_view_is_loading(view); }, 20000));
                pump(500);
                const std::string address = webkit_web_view_get_uri(view);
                // A reload gives the page a new global object without this mark, and the later
                // query would then yield null.
                evaluate(view, "window.__kept = 'before the right-click'; true");
                const auto menu = right_click(window.x, window.y, true);
                EXPECT_FALSE(menu.has_value()) << "a menu of " << (menu ? menu->size() : 0) << " items, the first "
                                               << (menu && !menu->empty() ? menu->front() : "");
                EXPECT_EQ(evaluate(view, "window.__kept ?? null"), "\"before the right-click\"") << "the page was reloaded";
                EXPECT_EQ(webkit_web_view_get_uri(view), address);
            }

            // A text field of an own page keeps its editing items, nothing else.
            {
                SCOPED_TRACE("a text field");
                WebKitWebView* view = view_titled(own.back().title);
                evaluate(view,
                         "const field = document.createElement('input');"
                         "field.style = 'position:fixed;left:0;top:0;width:200px;height:40px;z-index:99';"
                         "document.body.append(field); true");
                pump(300);
                // The last window starts at 840, so 1040 - 150 = 890 is 50 px into the 200 px wide
                // field, and 20 is the middle of its height of 40.
                const auto menu = right_click(own.back().x - 150, 20, false);
                ASSERT_TRUE(menu.has_value()) << "no menu";
                std::string listed;
                for (const auto& item : *menu) listed += item + "; ";
                std::printf("an own page's menu on a text field: %s\n", listed.c_str());
                EXPECT_NE(std::find(menu->begin(), menu->end(), "Paste"), menu->end()) << listed;
                for (const char* item : {"Back", "Forward", "Stop", "Reload"}) {
                    EXPECT_EQ(std::find(menu->begin(), menu->end(), item), menu->end()) << item << " kept in " << listed;
                }
            }

            WebKitWebView* viewer = view_titled("viewer");
            ASSERT_NE(viewer, nullptr);
            viewer_loaded = pump_until([viewer] { return evaluate(viewer, "document.readyState") == "\"complete\""; }, 20000);
            ASSERT_TRUE(viewer_loaded);
            pump(500);
            // Compared with the labels as shown, so the test needs an English locale.
            const std::vector<std::string> refused = {"Open Link in New Window", "Download Linked File", "Open Image in New Window",
                                                      "Save Image As", "Download Image", "Inspect Element"};
            struct Place {
                const char* what;
                int x;
                int y;
                std::vector<std::string> expected;
            };
            // The viewer's top is at 400, so the link spans 400 to 500, the image 500 to 600 and
            // the empty band 600 to 700. The expected items are a minimum: others may appear
            // unless refused.
            const Place places[] = {
                {"a link", 50, 450, {"Open Link", "Copy Link Location"}},
                {"an image", 50, 550, {"Copy Image", "Copy Image Address"}},
                {"the page", 300, 650, {"Back", "Forward", "Reload"}},
            };
            for (const auto& place : places) {
                SCOPED_TRACE(place.what);
                const auto menu = right_click(place.x, place.y, false);
                ASSERT_TRUE(menu.has_value()) << "no menu";
                std::string listed;
                for (const auto& item : *menu) listed += item + "; ";
                std::printf("the viewer's menu on %s: %s\n", place.what, listed.c_str());
                for (const auto& item : place.expected) {
                    EXPECT_NE(std::find(menu->begin(), menu->end(), item), menu->end()) << item << " missing from " << listed;
                }
                for (const auto& item : refused) {
                    EXPECT_EQ(std::find(menu->begin(), menu->end(), item), menu->end()) << item << " kept in " << listed;
                }
            }
            shell_ptr->exit(0);
        }),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_timeout_add_seconds(110, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    (void)shell.run();
    // Catches a run that ended before the viewer was reached, for example by the timeout or a
    // failed setup, where no check inside the callback may have failed.
    EXPECT_TRUE(viewer_loaded);
}

}  // namespace
}  // namespace tessaline
