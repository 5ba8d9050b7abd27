#pragma once

// What the bubble does: a click opens the default item or the panel (the command bubble_click,
// and the native input loop's click), and a release on the radial menu chooses the sector under
// it (the native input loop; the panel page chooses by the same geometry where it reads the
// mouse itself).

#include <string>
#include <vector>

#include "app/front_state.hpp"
#include "app/records.hpp"
#include "base/result.hpp"

namespace tessaline {

class App;

[[nodiscard]] std::vector<std::string> collect_item_ids(const std::vector<RemoteItem>& items);

// x, y in logical points from the radial window's top-left corner.
void select_radial_sector(App& app, double x, double y);

// The sector a release at (x, y) selects among n entries: -1 collapse, 0..n-1 an entry,
// n "全部", n + 1 "倒计时".
[[nodiscard]] int radial_sector(double x, double y, int n);

[[nodiscard]] Result<FrontState> bubble_click(App& app);

}  // namespace tessaline
