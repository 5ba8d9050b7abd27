#include "shell/gtk/window_drag.hpp"

#include <cmath>

namespace tessaline::shell::gtk {

PointerDrag::PointerDrag(GtkWidget* window, GtkWidget* view) : window_(window) {
    // Before the view's own handlers, which take the events; these let them through.
    handlers_.connect(view, "button-press-event", G_CALLBACK(on_press), this);
    handlers_.connect(view, "motion-notify-event", G_CALLBACK(on_motion), this);
    handlers_.connect(view, "button-release-event", G_CALLBACK(on_release), this);
    handlers_.connect(view, "touch-event", G_CALLBACK(on_touch), this);
}

std::optional<std::pair<int, int>> PointerDrag::place_for_drag() {
    if (!grabbed_) return std::nullopt;
    // The first ask of a press: from here on the window follows the pointer while the button is
    // down. An ask that comes after a quick release goes to the release point.
    if (!placed_) follow(pointer_x_, pointer_y_);
    return placed_;
}

void PointerDrag::follow(double root_x, double root_y) {
    const std::pair<int, int> place{static_cast<int>(std::lround(root_x - grab_x_)),
                                    static_cast<int>(std::lround(root_y - grab_y_))};
    if (placed_ != place) gtk_window_move(GTK_WINDOW(window_), place.first, place.second);
    placed_ = place;
}

gboolean PointerDrag::on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<PointerDrag*>(data);
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    GdkWindow* gdk_window = gtk_widget_get_window(self->window_);
    if (gdk_window == nullptr) return FALSE;
    // Asked of X, not of what GTK last heard: the window may still be on its way somewhere.
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    self->grabbed_ = true;
    self->down_ = true;
    self->placed_.reset();
    self->grab_x_ = event->x_root - x;
    self->grab_y_ = event->y_root - y;
    self->pointer_x_ = event->x_root;
    self->pointer_y_ = event->y_root;
    return FALSE;
}

gboolean PointerDrag::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<PointerDrag*>(data);
    if (!self->down_) return FALSE;
    self->pointer_x_ = event->x_root;
    self->pointer_y_ = event->y_root;
    if (self->placed_) self->follow(event->x_root, event->y_root);
    return FALSE;
}

gboolean PointerDrag::on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<PointerDrag*>(data);
    if (event->button != GDK_BUTTON_PRIMARY || !self->down_) return FALSE;
    self->pointer_x_ = event->x_root;
    self->pointer_y_ = event->y_root;
    if (self->placed_) self->follow(event->x_root, event->y_root);
    self->down_ = false;
    return FALSE;
}

// A drag by touch comes as touch events, which the page reckons from: its places stand.
gboolean PointerDrag::on_touch(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<PointerDrag*>(data);
    if (event->type == GDK_TOUCH_BEGIN) {
        self->grabbed_ = false;
        self->down_ = false;
        self->placed_.reset();
    }
    return FALSE;
}

}  // namespace tessaline::shell::gtk
