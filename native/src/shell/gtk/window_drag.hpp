#pragma once

// A drag of a window that its page began. The page reckons the window's place from its own
// picture of the screen, which lags while the window moves and is off by a good deal after a
// quick drag; the shell sees the press, every motion and the release itself, with the pointer's
// place on the screen as X reports it. Once the page asks for the first move of a press, the
// window follows the pointer here, keeping under it the point grabbed at the press, until the
// button is released; the page's own places are then only asked for, not used.

#include <optional>
#include <utility>

#include <gtk/gtk.h>

#include "shell/gtk/gobject_ptr.hpp"

namespace tessaline::shell::gtk {

class PointerDrag {
public:
    // Main thread; watches the primary button over `view`, moves `window`.
    PointerDrag(GtkWidget* window, GtkWidget* view);
    PointerDrag(const PointerDrag&) = delete;
    PointerDrag& operator=(const PointerDrag&) = delete;

    // The page asks to move the window in a drag: where it goes (GTK's coordinates, the window is
    // there already), or nothing when no press of the primary button was seen, and the page's
    // place is to be taken.
    [[nodiscard]] std::optional<std::pair<int, int>> place_for_drag();

private:
    void follow(double root_x, double root_y);
    static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data);
    static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data);
    static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data);
    static gboolean on_touch(GtkWidget*, GdkEvent* event, gpointer data);

    GtkWidget* window_;
    // A press of the primary button was seen (until a touch); it is held down now.
    bool grabbed_ = false;
    bool down_ = false;
    // From the press: the pointer's offset from the window's corner, and its last place.
    double grab_x_ = 0;
    double grab_y_ = 0;
    double pointer_x_ = 0;
    double pointer_y_ = 0;
    // Where the window was put last in the press's drag, once the page asked for one; kept after
    // the release for the page's last ask.
    std::optional<std::pair<int, int>> placed_;
    SignalHandlers handlers_;
};

}  // namespace tessaline::shell::gtk
