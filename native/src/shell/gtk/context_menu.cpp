#include "shell/gtk/context_menu.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace tessaline::shell::gtk {
namespace {

// Editing a field: what a text field of the program's own pages keeps (the input methods too:
// Chinese is typed through them).
constexpr WebKitContextMenuAction editing[] = {
    WEBKIT_CONTEXT_MENU_ACTION_CUT,           WEBKIT_CONTEXT_MENU_ACTION_COPY,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,         WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE,        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
};

// The viewer besides: moving in its own history, links and images copied, media controlled,
// spelling and styles of an editable page. A link opens in the same window (its navigation rule
// decides). Anything else (new windows, downloads, the inspector, what a later engine adds) goes.
constexpr WebKitContextMenuAction viewing[] = {
    WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
    WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
    WEBKIT_CONTEXT_MENU_ACTION_STOP,
    WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS,
    WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP,
    WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN,
    WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY,
    WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE,
    WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE,
    WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
    WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU,
    WEBKIT_CONTEXT_MENU_ACTION_BOLD,
    WEBKIT_CONTEXT_MENU_ACTION_ITALIC,
    WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE,
    WEBKIT_CONTEXT_MENU_ACTION_OUTLINE,
};

template <std::size_t N>
bool listed(const WebKitContextMenuAction (&list)[N], WebKitContextMenuAction action) {
    return std::find(std::begin(list), std::end(list), action) != std::end(list);
}

// Keeps the items `keep` accepts, and separators only between kept items.
template <class Keep>
void trim(WebKitContextMenu* menu, Keep keep) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    bool after_item = false;
    WebKitContextMenuItem* separator = nullptr;
    for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        if (webkit_context_menu_item_is_separator(item)) {
            if (!after_item || separator != nullptr) webkit_context_menu_remove(menu, item);
            else separator = item;
            continue;
        }
        if (!keep(webkit_context_menu_item_get_stock_action(item))) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        after_item = true;
        separator = nullptr;
    }
    if (separator != nullptr) webkit_context_menu_remove(menu, separator);
    g_list_free(items);
}

gboolean on_own_page_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    trim(menu, [](WebKitContextMenuAction action) { return listed(editing, action); });
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean on_viewer_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    trim(menu, [](WebKitContextMenuAction action) { return listed(editing, action) || listed(viewing, action); });
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

void limit_context_menu(WebKitWebView* view, bool own_pages, SignalHandlers& handlers) {
    handlers.connect(view, "context-menu", own_pages ? G_CALLBACK(on_own_page_menu) : G_CALLBACK(on_viewer_menu), nullptr);
}

}  // namespace tessaline::shell::gtk
