#pragma once

// The one view model the pages receive, as command answers and as "state-changed".

#include <string>
#include <vector>

#include "app/view_model.hpp"
#include "base/result.hpp"

namespace tessaline {

class App;

[[nodiscard]] std::vector<LocalView> collect_local_views(const std::vector<LocalItem>& items);
[[nodiscard]] std::string write_front_state(const FrontState& state);

[[nodiscard]] Result<FrontState> front_state(App& app);
// Announces a change of the view model: the main thread sends it to every window once it is
// free, once for all the changes announced until then; every failure is ignored.
void emit_state(App& app);

}  // namespace tessaline
