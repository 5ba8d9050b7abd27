#pragma once

// The service's answer with the account's menu, read into MenuResponse as it streams by.

#include <cstddef>
#include <functional>
#include <string_view>

#include "app/records.hpp"
#include "base/result.hpp"

namespace tessaline {

// `keep` sees each item in the service's order until `limit` items are kept, and the answer
// holds only those. The text must be exactly one JSON value nested at most json::max_depth
// deep. The error text is for tests and diagnostics only; no caller shows it.
using ItemFilter = std::function<bool(const RemoteItem&)>;
[[nodiscard]] Result<MenuResponse> read_menu_response(std::string_view text, const ItemFilter& keep, std::size_t limit);

}  // namespace tessaline
