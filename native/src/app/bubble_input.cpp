#include "app/bubble_input.hpp"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "app/app.hpp"
#include "app/layout.hpp"
#include "app/viewer.hpp"
#include "app/windows.hpp"

namespace tessaline {

std::vector<InputAction> InputTracker::poll(const InputPoll& p, Clock::time_point now) {
    std::vector<InputAction> actions;
    const bool inside = p.window.left <= p.cursor.x && p.cursor.x < p.window.right && p.window.top <= p.cursor.y &&
                        p.cursor.y < p.window.bottom;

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
            if (moved_ || std::abs(dx) + std::abs(dy) > 5) {
                actions.push_back({InputAction::Kind::move_window, false, {press_window_.x + dx, press_window_.y + dy}});
                moved_ = true;
            } else if ((press_ == PressKind::bubble && p.expanded) || (press_ == PressKind::header && !p.expanded)) {
                press_ = PressKind::none;
            }
        }
    } else if (prev_left_ && press_ != PressKind::none) {
        if (moved_) {
            actions.push_back({InputAction::Kind::save_position, false, {}});
        } else if (press_ == PressKind::bubble) {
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

std::vector<std::string> collect_item_ids(const std::vector<RemoteItem>& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

int radial_sector(double x, double y, int n) {
    const double d = std::hypot(x - 165.0, y - 165.0);
    if (!(d >= 35.0 && d <= 158.0)) return -1;
    double angle = std::fmod(std::atan2(y - 165.0, x - 165.0) * 180.0 / std::numbers::pi + 90.0, 360.0);
    if (angle < 0) angle += 360.0;
    const double v = std::floor(angle / (360.0 / (n + 2)));
    const int index = v < 0 ? 0 : static_cast<int>(v);
    return std::min(index, n + 1);
}

void select_radial_sector(App& app, double x, double y) {
    const double d = std::hypot(x - 165.0, y - 165.0);
    if (d <= 34.0) {
        (void)apply_main_layout(app, false);
        return;
    }
    std::vector<std::string> entries;
    {
        auto hold = app.shared.lock();
        if (hold.poisoned()) return;
        entries = collect_item_ids(hold->store.menu);
        if (const auto list = hold->store.localByCode.find(hold->store.codeId); list != hold->store.localByCode.end()) {
            for (const auto& item : list->second) entries.push_back(item.id);
        }
    }
    if (entries.size() > 9) entries.resize(9);
    const int n = static_cast<int>(entries.size());
    const int sector = radial_sector(x, y, n);
    if (sector < 0) {
        (void)apply_main_layout(app, false);
    } else if (sector < n) {
        if (open_item(app, entries[static_cast<std::size_t>(sector)], false).ok()) (void)apply_main_layout(app, false);
    } else if (sector == n) {
        (void)apply_main_layout(app, true);
    } else {
        (void)open_timer(app);
    }
}

Result<FrontState> bubble_click(App& app) {
    start_one_shot_sync(app);
    std::optional<std::string> target;
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        const SharedState& s = **hold;
        if (s.authenticated) {
            if (s.store.defaultId) {
                for (const auto& item : s.store.menu) {
                    if (item.id == *s.store.defaultId) target = item.id;
                }
            }
            if (!target && !s.store.menu.empty()) target = s.store.menu.front().id;
            if (!target) {
                const auto list = s.store.localByCode.find(s.store.codeId);
                if (list != s.store.localByCode.end() && !list->second.empty()) target = list->second.front().id;
            }
        }
    }
    if (!target) {
        if (auto r = apply_main_layout(app, true); !r) return std::move(r).take_error();
        return front_state(app);
    }
    auto opened = open_item(app, *target, true);
    if (!opened) {
        (void)apply_main_layout(app, true);
        return std::move(opened).take_error();
    }
    return opened;
}

namespace {

double main_scale_factor(App& app) {
    if (auto main = app.shell.get_window("main")) {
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
                hold->store.position = SavedPosition{rect->left / s, rect->top / s};
                (void)save_store(*hold);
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
    const auto main = app.shell.get_window("main");
    if (!main) return false;
    const auto handle = main->native_handle();
    if (!handle) return true;
    const auto sample = native.sample_input(*handle);
    if (!sample) return true;
    InputPoll p{sample->cursor, sample->window, sample->left, sample->right, false, false};
    {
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
