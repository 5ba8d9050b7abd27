/*
 * Turns a click on the bubble or a release on the radial menu into opening an item, changing the
 * main layout or opening the timer. Both paths copy the ids they need out of the shared state
 * under its lock, and leave the lock's block before they act on windows.
 */
#include "app/bubble_actions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/app.hpp"
#include "app/layout.hpp"
#include "app/viewer.hpp"
#include "app/windows.hpp"

namespace tessaline {

std::vector<std::string> collect_item_ids(const std::vector<RemoteItem>& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

// Sectors run clockwise from the top, since y points down and 90 degrees are added. With n = 2
// there are four of 90 degrees: (265, 165) has angle 90 and gives sector 1. The negated range test
// also turns NaN into -1.
int radial_sector(double x, double y, int n) {
    const double d = std::hypot(x - 165.0, y - 165.0);
    if (!(d >= 35.0 && d <= 158.0)) return -1;
    double angle = std::fmod(std::atan2(y - 165.0, x - 165.0) * 180.0 / std::numbers::pi + 90.0, 360.0);
    if (angle < 0) angle += 360.0;
    const double v = std::floor(angle / (360.0 / (n + 2)));
    const int index = v < 0 ? 0 : static_cast<int>(v);
    // Keeps a rounding result at the very end of the circle within the last sector.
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
    // Menu items come first and local ones after them, so the cut drops local entries first. It
    // must precede n, which sets the sector width.
    if (entries.size() > 9) entries.resize(9);
    const int n = static_cast<int>(entries.size());
    const int sector = radial_sector(x, y, n);
    if (sector < 0) {
        (void)apply_main_layout(app, false);
    } else if (sector < n) {
        // It returns the window to the bubble.
        (void)open_item(app, entries[static_cast<std::size_t>(sector)], false);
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
                // A default that is no longer in the menu leaves target empty, and the choice
                // falls to the first menu item, then to the first local item of the current code.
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
    // The panel is shown as a fallback, but the caller still receives the error from open_item.
    if (!opened) {
        (void)apply_main_layout(app, true);
        return std::move(opened).take_error();
    }
    return opened;
}

}  // namespace tessaline
