/*
 * Follows the window manager's stacking list by filtering the X events GDK receives for the root
 * window. A change of the property makes the filter read the whole list afresh and hand a copy to
 * the owner's callback.
 */
#include "shell/gtk/stacking.hpp"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tessaline::shell::gtk {
namespace {

constexpr const char* stacking_property = "_NET_CLIENT_LIST_STACKING";

}  // namespace

// The root window is GDK's for the whole process; the watch adds its filter to it and takes
// that filter away again.
StackingWatch::StackingWatch(Restacked restacked) : restacked_(std::move(restacked)), root_(gdk_get_default_root_window()) {
    // Adds to the events already selected, since other users of the shared root window rely on
    // theirs.
    gdk_window_set_events(root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root_, filter, this);
}

StackingWatch::~StackingWatch() { gdk_window_remove_filter(root_, filter, this); }

GdkFilterReturn StackingWatch::filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    const auto* event = static_cast<XEvent*>(raw);
    if (event->type == PropertyNotify &&
        event->xproperty.atom == gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), stacking_property)) {
        static_cast<const StackingWatch*>(data)->read_list();
    }
    return GDK_FILTER_CONTINUE;
}

void StackingWatch::read_list() const {
    GdkDisplay* display = gdk_display_get_default();
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    // The limit counts 32-bit items, so at most 4096 windows are read. A missing property leaves
    // `data` null, and the owner hears nothing.
    if (XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), gdk_x11_get_default_root_xwindow(),
                           gdk_x11_get_xatom_by_name_for_display(display, stacking_property), 0, 4096, False, XA_WINDOW,
                           &type, &format, &count, &rest, &data) != Success ||
        data == nullptr) {
        return;
    }
    std::vector<unsigned long> stacking;
    // Xlib delivers format 32 as an array of longs, eight bytes each on 64-bit Linux. Another
    // format yields an empty list.
    if (format == 32) {
        const auto* listed = reinterpret_cast<const unsigned long*>(data);
        stacking.assign(listed, listed + count);
    }
    XFree(data);
    restacked_(stacking);
}

}  // namespace tessaline::shell::gtk
