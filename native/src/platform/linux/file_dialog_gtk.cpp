#include "platform/linux/file_dialog_gtk.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>

#include "platform/linux/main_thread.hpp"

namespace tessaline::platform {

GtkFileFilter* new_html_filter() {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "网页");
    // GTK matches patterns by case; these are the spellings a local item accepts.
    for (const char* pattern : {"*.html", "*.htm", "*.HTML", "*.HTM"}) gtk_file_filter_add_pattern(filter, pattern);
    return filter;
}

namespace {

using Answer = Result<std::optional<std::string>>;

void answer_dialog(GtkDialog* dialog, gint response, gpointer data) {
    auto* promise = static_cast<std::promise<Answer>*>(data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A chosen entry that has no local path (a remote location) is answered as an empty path.
        gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        chosen = path != nullptr ? std::string(path) : std::string();
        g_free(path);
    }
    promise->set_value(Answer(std::move(chosen)));
    delete promise;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The work area of the parent's monitor, else of the monitor under the pointer.
GdkRectangle work_area_for(GtkWindow* parent) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (parent != nullptr) {
        if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(parent))) monitor = gdk_display_get_monitor_at_window(display, window);
    }
    if (monitor == nullptr) {
        int x = 0;
        int y = 0;
        gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    GdkRectangle area{0, 0, 800, 600};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// Room for the window manager's frame around the dialog, which the work area must hold too.
constexpr int frame_room_width = 40;
constexpr int frame_room_height = 100;

// Once shown with its frame: moved into the work area where the frame crosses its edge.
gboolean keep_in_work_area(GtkWidget* dialog, GdkEvent*, gpointer data) {
    const GdkRectangle area = *static_cast<GdkRectangle*>(data);
    GdkWindow* window = gtk_widget_get_window(dialog);
    if (window == nullptr) return FALSE;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(window, &frame);
    const int x = std::max(area.x, std::min(frame.x, area.x + area.width - frame.width));
    const int y = std::max(area.y, std::min(frame.y, area.y + area.height - frame.height));
    if (x != frame.x || y != frame.y) gtk_window_move(GTK_WINDOW(dialog), x, y);
    return FALSE;
}

}  // namespace

Result<std::optional<std::string>> GtkFileDialog::pick_html_file(const std::string& parent) {
    // Shown, not run: a running dialog nests a loop, and with two open the first could answer
    // only after the second closed. The calling (blocking) thread waits for the answer.
    auto* promise = new std::promise<Answer>();
    auto answer = promise->get_future();
    post_to_main([this, promise, parent] {
        GtkWindow* owner = lookup_ ? lookup_(parent) : nullptr;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(file_dialog_title, owner, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                                        GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), new_html_filter());
        // The chooser sizes itself from the font and what it saved, which can be taller than a
        // small screen: the most it may take is the work area less the frame's room.
        const GdkRectangle area = work_area_for(owner);
        GdkGeometry hints{};
        hints.max_width = std::max(320, area.width - frame_room_width);
        hints.max_height = std::max(240, area.height - frame_room_height);
        gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &hints, GDK_HINT_MAX_SIZE);
        gtk_window_set_default_size(GTK_WINDOW(dialog), std::min(760, hints.max_width), std::min(560, hints.max_height));
        // Centred in the work area: centred on a window at the screen's edge, with its frame
        // round it, it would cross that edge.
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        g_signal_connect_data(dialog, "map-event", G_CALLBACK(keep_in_work_area), new GdkRectangle(area),
                              [](gpointer data, GClosure*) { delete static_cast<GdkRectangle*>(data); },
                              static_cast<GConnectFlags>(0));
        g_signal_connect(dialog, "response", G_CALLBACK(answer_dialog), promise);
        gtk_widget_show(dialog);
    });
    return answer.get();
}

}  // namespace tessaline::platform
