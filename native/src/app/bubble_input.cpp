/*
 * Turns polled mouse state into window actions. Each round sleeps, samples the cursor, window and
 * buttons, adds the layout flags from the shared state and passes the sample to a tracker, which
 * compares it with the previous one. The tracker changes nothing but its own fields and returns a
 * list of actions, which run_input_actions carries out in order. One tracker must live through the
 * whole loop, since a press, a drag or a click spans several polls.
 */
#include "app/bubble_input.hpp"

#include <cstdlib>
#include <thread>

#include "app/app.hpp"
#include "app/bubble_actions.hpp"
#include "app/layout.hpp"
#include "window_labels.hpp"

namespace tessaline {

std::vector<InputAction> InputTracker::poll(const InputPoll& p, Clock::time_point now) {
    std::vector<InputAction> actions;
    const bool inside = p.window.left <= p.cursor.x && p.cursor.x < p.window.right && p.window.top <= p.cursor.y &&
                        p.cursor.y < p.window.bottom;

    // Only the first poll of a right press counts. It drops a left press in progress, and storing
    // prev_left_ keeps a left button still held from looking like a new press on the next poll.
    if (p.right && !prev_right_ && inside && !p.expanded) {
        actions.push_back({InputAction::Kind::toggle_radial, p.radial_open, {}});
        press_ = PressKind::none;
        radial_press_ = false;
        prev_right_ = true;
        prev_left_ = p.left;
        return actions;
    }

    if (p.radial_open) {
        if (p.left && !prev_left_ && inside) radial_press_ = true;
        // The press must begin inside the window while the menu is open, but the release may fall
        // outside it, so the relative point can be negative or beyond the window's size.
        if (!p.left && prev_left_ && radial_press_) {
            actions.push_back({InputAction::Kind::select_sector, false,
                               {p.cursor.x - p.window.left, p.cursor.y - p.window.top}});
            radial_press_ = false;
        }
        press_ = PressKind::none;
        prev_right_ = p.right;
        prev_left_ = p.left;
        return actions;
    }

    if (p.left) {
        if (!prev_left_) {
            if (inside) {
                const int width = p.window.right - p.window.left;
                const bool in_header = p.cursor.y - p.window.top < 62 && p.cursor.x - p.window.left < width - 45;
                if (!p.expanded) press_ = PressKind::bubble;
                else if (in_header) press_ = PressKind::header;
                if (press_ != PressKind::none) {
                    press_cursor_ = p.cursor;
                    press_window_ = {p.window.left, p.window.top};
                    moved_ = false;
                }
            }
        } else if (press_ != PressKind::none) {
            const int dx = p.cursor.x - press_cursor_.x;
            const int dy = p.cursor.y - press_cursor_.y;
            // The travel on both axes is summed: 3 and 2 make 5 and stay a click, 3 and 3 make 6
            // and start a drag. Once moved_ is set, returning to the start does not turn the drag
            // back into a click.
            if (moved_ || std::abs(dx) + std::abs(dy) > 5) {
                // The target is the origin at the press plus the whole travel, so rounding or a
                // missed poll cannot add up. Pressed at cursor 110 with the window at 100, a
                // cursor at 118 gives 108.
                actions.push_back({InputAction::Kind::move_window, false, {press_window_.x + dx, press_window_.y + dy}});
                moved_ = true;
            } else if ((press_ == PressKind::bubble && p.expanded) || (press_ == PressKind::header && !p.expanded)) {
                // The layout changed under a press that has not become a drag, so its release must
                // not count as a click.
                press_ = PressKind::none;
            }
        }
    } else if (prev_left_ && press_ != PressKind::none) {
        if (moved_) {
            actions.push_back({InputAction::Kind::save_position, false, {}});
        } else if (press_ == PressKind::bubble) {
            // A click within 350 ms of the last accepted one is dropped and does not restart the
            // interval.
            if (now - last_click_ > std::chrono::milliseconds(350)) {
                last_click_ = now;
                actions.push_back({InputAction::Kind::click, false, {}});
            }
        }
        press_ = PressKind::none;
    }

    prev_right_ = p.right;
    prev_left_ = p.left;
    return actions;
}

namespace {

double main_scale_factor(App& app) {
    if (auto main = app.shell.get_window(main_label)) {
        if (auto scale = main->scale_factor(); scale.ok()) return *scale;
    }
    return 1.0;
}

}  // namespace

void run_input_actions(App& app, NativeWindows& native, std::uintptr_t handle, const std::vector<InputAction>& actions) {
    for (const auto& action : actions) {
        switch (action.kind) {
            case InputAction::Kind::toggle_radial:
                if (action.radial_open) (void)apply_main_layout(app, false);
                else (void)open_radial_menu(app);
                break;
            case InputAction::Kind::select_sector: {
                const double s = main_scale_factor(app);
                select_radial_sector(app, action.point.x / s, action.point.y / s);
                break;
            }
            case InputAction::Kind::move_window:
                native.move_window(handle, action.point);
                break;
            case InputAction::Kind::save_position: {
                const auto rect = native.window_rect(handle);
                if (!rect) break;
                const double s = main_scale_factor(app);
                auto hold = app.shared.lock();
                if (hold.poisoned()) break;
                // The rectangle is divided by the scale because positions are stored in logical
                // units: a left edge of 300 at scale 1.5 is saved as 200.
                hold->store.position = SavedPosition{rect->left / s, rect->top / s};
                app.store_saver.queue(*hold);
                break;
            }
            case InputAction::Kind::click:
                (void)bubble_click(app);
                break;
        }
    }
}

bool poll_bubble_input(App& app, NativeWindows& native, InputTracker& tracker) {
    std::this_thread::sleep_for(input_poll_interval);
    const auto main = app.shell.get_window(main_label);
    if (!main) return false;
    const auto handle = main->native_handle();
    if (!handle) return true;
    const auto sample = native.sample_input(*handle);
    if (!sample) return true;
    InputPoll p{sample->cursor, sample->window, sample->left, sample->right, false, false};
    {
        // The lock ends with this block because the actions below take it again. If it is
        // poisoned, both flags stay false and the sample is handled as a collapsed bubble.
        auto hold = app.shared.lock();
        if (!hold.poisoned()) {
            p.expanded = hold->expanded;
            p.radial_open = hold->radialOpen;
        }
    }
    run_input_actions(app, native, *handle, tracker.poll(p, InputTracker::Clock::now()));
    return true;
}

void bubble_input_loop(App& app, NativeWindows& native) {
    InputTracker tracker(InputTracker::Clock::now());
    while (poll_bubble_input(app, native, tracker)) {
    }
}

}  // namespace tessaline
