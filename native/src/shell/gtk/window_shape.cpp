/*
 * Turns a window's outline into a pixel region and sets it as both the visible and the input shape
 * of a GTK window while the screen has no compositor. A size change or a compositor change leads
 * to the same renewal, which asks the outline for the current size and compares the answer with
 * the shape last set. The region is built row by row, from the outline's half width at each row's
 * centre.
 */
#include "shell/gtk/window_shape.hpp"

#include <algorithm>
#include <cmath>

namespace tessaline::shell::gtk {
namespace {

// Half the width of the outline on the row whose pixel centres lie at `y` (window coordinates),
// measured from its middle; negative when the row misses it.
double half_span(const WindowShape& shape, double y) {
    const double cy = shape.y + shape.height / 2;
    const double dy = std::abs(y - cy);
    if (dy > shape.height / 2) return -1;
    if (shape.kind == WindowShape::Kind::ellipse) {
        const double a = shape.width / 2;
        const double b = shape.height / 2;
        // A flat ellipse would divide by zero below.
        if (b <= 0) return -1;
        return a * std::sqrt(std::max(0.0, 1 - (dy * dy) / (b * b)));
    }
    // Capped at half the shorter side, so opposite corners never overlap and the half width stays
    // at or above zero.
    const double r = std::clamp(shape.radius, 0.0, std::min(shape.width, shape.height) / 2);
    const double straight = shape.height / 2 - r;  // rows beside the corners' arcs
    if (dy <= straight) return shape.width / 2;
    const double into = dy - straight;
    return shape.width / 2 - r + std::sqrt(std::max(0.0, r * r - into * into));
}

}  // namespace

cairo_region_t* shape_region(const WindowShape& shape, int width, int height) {
    cairo_region_t* region = cairo_region_create();
    const double cx = shape.x + shape.width / 2;
    for (int row = 0; row < height; ++row) {
        const double half = half_span(shape, row + 0.5);
        // For 100 × 40 at the origin with radius 10, row 0 gives dy 19.5, into 9.5 and half about
        // 43.1, so columns 7 to 92 are covered.
        if (half < 0) continue;
        // Pixel columns whose centres lie within [cx - half, cx + half].
        const int first = std::max(0, static_cast<int>(std::ceil(cx - half - 0.5)));
        const int last = std::min(width - 1, static_cast<int>(std::floor(cx + half - 0.5)));
        if (last < first) continue;
        const cairo_rectangle_int_t span{first, row, last - first + 1, 1};
        cairo_region_union_rectangle(region, &span);
    }
    return region;
}

ShapeKeeper::ShapeKeeper(GtkWidget* window, Outline outline) : window_(window), outline_(std::move(outline)) {
    handlers_.connect(window, "size-allocate", G_CALLBACK(on_size_allocate), this);
    handlers_.connect(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(on_composited_changed), this);
}

void ShapeKeeper::renew() {
    std::optional<WindowShape> wanted;
    // Until the first allocation the size is 0 × 0, and no outline is asked for.
    if (!gdk_screen_is_composited(gtk_widget_get_screen(window_)) && width_ > 0 && height_ > 0) {
        wanted = outline_(LogicalSize{static_cast<double>(width_), static_cast<double>(height_)});
    }
    // Also ends here when no shape is wanted and none is set.
    if (wanted == applied_) return;
    if (!wanted) {
        // A null region removes the shape, so the whole window shows and takes input again.
        gtk_widget_shape_combine_region(window_, nullptr);
        gtk_widget_input_shape_combine_region(window_, nullptr);
        applied_.reset();
        return;
    }
    cairo_region_t* region = shape_region(*wanted, width_, height_);
    gtk_widget_shape_combine_region(window_, region);
    gtk_widget_input_shape_combine_region(window_, region);
    // GTK keeps its own copy, so the region is still ours to free.
    cairo_region_destroy(region);
    applied_ = wanted;
}

void ShapeKeeper::on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<ShapeKeeper*>(data);
    // GTK may allocate again at an unchanged size.
    if (allocation->width == self->width_ && allocation->height == self->height_) return;
    self->width_ = allocation->width;
    self->height_ = allocation->height;
    self->renew();
}

void ShapeKeeper::on_composited_changed(GdkScreen*, gpointer data) { static_cast<ShapeKeeper*>(data)->renew(); }

}  // namespace tessaline::shell::gtk
