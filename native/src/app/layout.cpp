/*
 * Sizes and places the main window as bubble, panel or radial menu, working in logical units. A
 * layout change locates the window and its monitor, picks a position inside the work area, shapes
 * the window and announces the new state. The saved position is the bubble's place: it is recorded
 * before the window grows and used again when it shrinks. The shared lock is held only for short
 * reads and writes, never during window calls or while waiting for a save.
 */
#include "app/layout.hpp"

#include <algorithm>
#include <cmath>

#include "app/app.hpp"
#include "window_labels.hpp"

namespace tessaline {

// Physical units are divided by the monitor's scale: a work area from 0 with width 1920 at scale
// 1.5 ends at 1280. The edges are summed as doubles, so the sum cannot overflow an integer.
LogicalArea logical_work_area(const shell::Monitor& monitor) {
    const double s = monitor.scale_factor;
    const auto& a = monitor.work_area;
    return LogicalArea{a.x / s, a.y / s, (static_cast<double>(a.x) + a.width) / s,
                       (static_cast<double>(a.y) + a.height) / s, a.height / s};
}

// When the range is empty because the window is larger than the area, lo wins, which keeps the
// left or top edge in view. std::clamp has no defined result for that case.
double clamp_to(double v, double lo, double hi) {
    if (hi < lo) return lo;
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

double panel_height(const LogicalArea& area) {
    // Never below the bubble: a work area under 20 points would give no size at all.
    return std::max(std::min(area.height - 20.0, panel_max_height), bubble_size);
}

// Without a saved position, an area from 0 to 1280 by 0 to 700 gives 1190 and 336 before clamping.
// A saved position is clamped too, since the monitor may have changed since it was stored.
shell::LogicalPosition startup_position(const LogicalArea& area, const std::optional<SavedPosition>& saved) {
    const double vx = saved ? saved->x : area.right - 90.0;
    const double vy = saved ? saved->y : area.top + 0.48 * (area.bottom - area.top);
    return {clamp_to(vx, area.left, area.right - bubble_size), clamp_to(vy, area.top, area.bottom - bubble_size)};
}

void pin_topmost(App& app, shell::Window& window) {
    // The platform's own call on the native window where it has one; else the shell's way.
    if (app.services.native != nullptr) {
        if (const auto handle = window.native_handle()) {
            app.services.native->pin_topmost(*handle);
            return;
        }
    }
    window.pin_topmost();
}

// A failed minimized query is treated as not minimized. Each later step returns its error at once,
// with the earlier steps already applied.
Result<void> reveal_window(App& app, shell::Window& window) {
    const auto minimized = window.is_minimized();
    if (minimized.ok() && *minimized) {
        if (auto r = window.unminimize(); !r) return r;
    }
    if (auto r = window.set_always_on_top(true); !r) return r;
    if (auto r = window.show(); !r) return r;
    if (auto r = window.set_focus(); !r) return r;
    pin_topmost(app, window);
    return success();
}

// The exchange lets only one caller start a sync while the flag is set. With no sync function
// installed the flag is cleared again, or every later call would return at the first line.
void start_one_shot_sync(App& app) {
    if (app.sync_running.exchange(true)) return;
    if (app.start_background_sync) app.start_background_sync(app);
    else app.sync_running.store(false);
}

namespace {

struct Placement {
    std::shared_ptr<shell::Window> window;
    LogicalArea area;
    shell::LogicalPosition current;  // the window's logical position
};

// The window reports its outer position in physical units, so it is divided by the scale of the
// monitor the window is on, which puts it in the same units as the work area.
Result<Placement> locate_main(App& app) {
    auto window = app.shell.get_window(main_label);
    if (!window) return make_error(main_window_missing_text);
    auto outer = window->outer_position();
    if (!outer) return std::move(outer).take_error();
    auto monitor = window->current_monitor();
    if (!monitor) return std::move(monitor).take_error();
    if (!monitor->has_value()) return make_error(no_monitor_text);
    const double s = (*monitor)->scale_factor;
    return Placement{std::move(window), logical_work_area(**monitor), {outer->x / s, outer->y / s}};
}

Result<void> shape_window(App& app, shell::Window& window, shell::LogicalSize size, shell::LogicalPosition position) {
    if (auto r = window.set_size(size); !r) return r;
    if (auto r = window.set_position(position); !r) return r;
    if (auto r = window.set_always_on_top(true); !r) return r;
    if (auto r = window.show(); !r) return r;
    pin_topmost(app, window);
    return success();
}

}  // namespace

Result<void> apply_main_layout(App& app, bool expanded) {
    auto placed = locate_main(app);
    if (!placed) return std::move(placed).take_error();
    const LogicalArea& area = placed->area;
    const shell::LogicalPosition w = placed->current;
    const double width = expanded ? panel_width : bubble_size;
    const double height = expanded ? panel_height(area) : bubble_size;

    std::optional<SavedPosition> saved;
    bool radial = false;
    SaveTicket first_widening;
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        SharedState& s = **hold;
        // With the radial menu open, the window's position is the menu's and not the bubble's, so
        // it must not be recorded here.
        if (expanded && !s.expanded && !s.radialOpen && !s.store.position) {
            // The first widening remembers where the bubble was, so collapsing returns there.
            s.store.position = SavedPosition{w.x, w.y};
            first_widening = app.store_saver.queue(s);
        }
        saved = s.store.position;
        radial = s.radialOpen;
    }
    // The one write a layout waits for, once in a store's life: where it fails, the window stays
    // as it was (the position stays in memory).
    if (first_widening) {
        if (auto written = first_widening->wait(); !written) return written;
    }

    // Collapsing goes back to the saved position. Expanding starts from the window's own position,
    // except from the radial menu, whose origin is offset from the bubble.
    shell::LogicalPosition anchor = w;
    if (!expanded) {
        if (saved) anchor = {saved->x, saved->y};
    } else if (radial && saved) {
        anchor = {saved->x, saved->y};
    }
    double x = anchor.x;
    if (x + width > area.right) {
        const shell::LogicalPosition bubble = radial && saved ? shell::LogicalPosition{saved->x, saved->y} : w;
        // Aligns the panel's right edge with the bubble's. For example, a bubble 74 wide at 1190
        // and a panel 360 wide give 1190 + 74 - 360 = 904.
        x = bubble.x + bubble_size - width;
    }
    x = clamp_to(x, area.left, area.right - width);
    const double y = clamp_to(anchor.y, area.top, area.bottom - height);

    if (auto r = shape_window(app, *placed->window, {width, height}, {x, y}); !r) return r;

    {
        // The flags change only after the window has been shaped, so an error above leaves them
        // describing the previous layout.
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        (*hold)->expanded = expanded;
        (*hold)->radialOpen = false;
    }
    emit_state(app);
    return success();
}

Result<FrontState> set_expanded(App& app, bool value) {
    if (value) start_one_shot_sync(app);
    if (auto r = apply_main_layout(app, value); !r) return std::move(r).take_error();
    return front_state(app);
}

Result<FrontState> close_radial_menu(App& app) {
    if (auto r = apply_main_layout(app, false); !r) return std::move(r).take_error();
    return front_state(app);
}

Result<FrontState> open_radial_menu(App& app) {
    start_one_shot_sync(app);
    bool authenticated = false;
    bool radial = false;
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        authenticated = (*hold)->authenticated;
        radial = (*hold)->radialOpen;
    }
    // The argument covers both cases: signed out it is true and expands the panel, signed in with
    // the menu open it is false and collapses to the bubble.
    if (!authenticated || radial) {
        // Signed out the panel asks for the code; a second right press closes the menu.
        if (auto r = apply_main_layout(app, !authenticated); !r) return std::move(r).take_error();
        return front_state(app);
    }

    auto placed = locate_main(app);
    if (!placed) return std::move(placed).take_error();
    const shell::LogicalPosition a = placed->current;
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        SharedState& s = **hold;
        // The bubble's place is saved before the window moves to the menu's origin, so closing the
        // menu can return there. The write is only queued and not waited for.
        s.store.position = SavedPosition{a.x, a.y};
        s.expanded = false;
        s.radialOpen = true;
        app.store_saver.queue(s);
    }
    // 128 = 165 - 37: the menu's centre on the bubble's centre where the work area allows.
    const LogicalArea& area = placed->area;
    // A bubble at 500 puts the menu at 372, and both centres at 537. At 10 the result would be
    // -118, so an area starting at 0 holds the menu at 0 and the centres differ.
    const double x = clamp_to(a.x - 128.0, area.left, area.right - radial_size);
    const double y = clamp_to(a.y - 128.0, area.top, area.bottom - radial_size);
    if (auto r = shape_window(app, *placed->window, {radial_size, radial_size}, {x, y}); !r) return std::move(r).take_error();
    emit_state(app);
    return front_state(app);
}

// The exact comparisons work when the size comes from the same constants the layouts use. The
// panel is matched by width alone because its height depends on the work area. Any other size gets
// no shape.
std::optional<shell::WindowShape> main_window_shape(shell::LogicalSize size) {
    using Kind = shell::WindowShape::Kind;
    if (size.width == bubble_size && size.height == bubble_size) return shell::WindowShape{Kind::ellipse, 6, 6, 62, 62, 0};
    if (size.width == radial_size && size.height == radial_size) {
        return shell::WindowShape{Kind::ellipse, 165 - 158, 165 - 158, 2 * 158, 2 * 158, 0};
    }
    if (size.width == panel_width) return shell::WindowShape{Kind::rounded_rectangle, 0, 0, size.width, size.height, 10};
    return std::nullopt;
}

// Coordinates that are not finite are ignored and reported as success, so they never reach the
// window or the store.
Result<void> move_window(App& app, double x, double y, bool persist_position) {
    if (!std::isfinite(x) || !std::isfinite(y)) return success();
    auto window = app.shell.get_window(main_label);
    if (!window) return make_error(main_window_missing_text);
    // std::round takes halves away from zero.
    const double rx = std::round(x);
    const double ry = std::round(y);
    // The shell may know better than the page where the pointer is.
    auto placed = window->move_for_drag({rx, ry});
    if (!placed) return std::move(placed).take_error();
    // What is saved is the position the shell returned, which can differ from the one requested.
    if (persist_position) {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        (*hold)->store.position = SavedPosition{placed->x, placed->y};
        app.store_saver.queue(**hold);
    }
    return success();
}

}  // namespace tessaline
