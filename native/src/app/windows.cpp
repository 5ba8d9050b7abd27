/*
 * Describes, builds and shows the timer and broadcast windows, which are found again by label
 * instead of through kept pointers. The timer is built when first asked for, while the broadcast
 * window has to be created beforehand, because broadcast_visibility only shows or hides an
 * existing one.
 */
#include "app/windows.hpp"

#include "app/app.hpp"
#include "app/layout.hpp"
#include "window_labels.hpp"

namespace tessaline {

shell::WindowOptions timer_window_options() {
    shell::WindowOptions o;
    o.label = timer_label;
    o.url = shell::PageUrl::app_page("timer.html");
    o.title = "课堂倒计时";
    o.inner_size = shell::LogicalSize{380, 340};
    o.min_inner_size = shell::LogicalSize{270, 240};
    o.resizable = true;
    o.always_on_top = true;
    return o;
}

shell::WindowOptions broadcast_window_options() {
    shell::WindowOptions o;
    o.label = broadcast_label;
    o.url = shell::PageUrl::app_page("broadcast.html");
    o.title = "课堂广播";
    o.inner_size = shell::LogicalSize{760, 420};
    o.min_inner_size = shell::LogicalSize{400, 240};
    o.visible = false;
    o.center = true;
    o.skip_taskbar = true;
    o.always_on_top = true;
    o.autoplay_without_gesture = true;
    // The page is loaded while its window is still hidden, so its timers must not depend on the
    // window being shown.
    o.timers_while_hidden = true;
    return o;
}

bool hide_broadcast_on_close(App& app) {
    // The result is ignored: the close is prevented even if hiding fails.
    if (auto window = app.shell.get_window(broadcast_label)) (void)window->hide();
    return true;
}

Result<void> create_broadcast_window(App& app) {
    auto options = broadcast_window_options();
    // Added here because the handler needs app, which must outlive the window.
    options.close_requested = [&app] { return hide_broadcast_on_close(app); };
    auto built = app.shell.build_window(std::move(options));
    if (!built) return std::move(built).take_error();
    return success();
}

Result<void> open_timer(App& app) {
    // An existing timer window is brought back as it is, so its page is not loaded again.
    if (auto timer = app.shell.get_window(timer_label)) {
        if (auto r = timer->show(); !r) return r;
        if (auto r = timer->unminimize(); !r) return r;
        if (auto r = timer->set_focus(); !r) return r;
    } else {
        auto built = app.shell.build_window(timer_window_options());
        if (!built) return std::move(built).take_error();
        pin_topmost(app, **built);
    }
    return apply_main_layout(app, false);
}

Result<void> broadcast_visibility(App& app, bool visible) {
    auto window = app.shell.get_window(broadcast_label);
    if (!window) return make_error(broadcast_window_missing_text);
    if (!visible) return window->hide();
    if (auto r = window->show(); !r) return r;
    // A failed query counts as not minimized, and a failed restore does not stop the steps after
    // it.
    if (const auto minimized = window->is_minimized(); minimized.ok() && *minimized) (void)window->unminimize();
    if (auto r = window->set_always_on_top(true); !r) return r;
    (void)window->set_focus();
    pin_topmost(app, *window);
    return success();
}

}  // namespace tessaline
