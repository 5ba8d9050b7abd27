#pragma once

// Menu synchronisation: fetch, validate, store; the one place that decides from the
// service's answer whether the device stays signed in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/front_state.hpp"
#include "app/records.hpp"
#include "app/shared.hpp"
#include "base/result.hpp"

namespace tessaline {

class App;

inline constexpr const char* sign_in_first_text = "请先输入激活码";
inline constexpr const char* service_unreachable_text = "无法连接激活服务，请检查网络后重试";
inline constexpr const char* menu_invalid_text = "菜单响应无效";
inline constexpr std::int64_t offline_grace_ms = 86'400'000;
inline constexpr std::size_t max_menu_items = 24;

[[nodiscard]] bool validate_remote_item(const RemoteItem& item);
[[nodiscard]] const RemoteItem* find_item_by_id(const std::vector<RemoteItem>& items, std::string_view id);
// The address the viewer's item has now: the new menu's url, else the path of the local item.
[[nodiscard]] std::optional<std::string> find_viewer_item_url(const RemoteItem* menu_item, const SharedState& state,
                                                              const std::string& viewer_item_id);

// The sign-out reset of Shared (session, flags, menu state).
void apply_sign_out_reset(SharedState& state);

// Closes the viewer, deletes the keyring entry, resets and saves: the sign-out of a logout.
[[nodiscard]] boost::asio::awaitable<Result<void>> sign_out(App& app);

[[nodiscard]] boost::asio::awaitable<Result<FrontState>> sync_menu(App& app);

}  // namespace tessaline
