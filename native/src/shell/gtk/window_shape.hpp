#pragma once

// A transparent window on a screen without a compositor shows black wherever its page draws
// nothing: X knows no alpha there. The keeper gives such a window an X shape (what is shown and
// what takes input) drawn from its outline, renewed as the window is resized and as the screen
// gains or loses its compositor; with a compositor the window keeps no shape at all.

#include <functional>
#include <optional>

#include <gtk/gtk.h>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace tessaline::shell::gtk {

// The pixels of a window `width` × `height` that an outline covers (a pixel counts when its
// centre lies inside), as a region; the caller owns it.
[[nodiscard]] cairo_region_t* shape_region(const WindowShape& shape, int width, int height);

class ShapeKeeper {
public:
    using Outline = std::function<std::optional<WindowShape>(LogicalSize size)>;

    // Main thread; `window` outlives the keeper or is released with it.
    ShapeKeeper(GtkWidget* window, Outline outline);
    ShapeKeeper(const ShapeKeeper&) = delete;
    ShapeKeeper& operator=(const ShapeKeeper&) = delete;

private:
    void renew();
    static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data);
    static void on_composited_changed(GdkScreen*, gpointer data);

    GtkWidget* window_;
    Outline outline_;
    // The shape last set, so that an unchanged one is not sent to X again.
    std::optional<WindowShape> applied_;
    int width_ = 0;
    int height_ = 0;
    SignalHandlers handlers_;
};

}  // namespace tessaline::shell::gtk
