#pragma once

// Sign-in with the account's code and sign-out.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/front_state.hpp"
#include "base/result.hpp"

namespace tessaline {

class App;

inline constexpr const char* enter_code_text = "请输入激活码";
inline constexpr const char* activate_response_invalid_text = "激活响应无效";
inline constexpr const char* no_valid_session_text = "未收到有效的登录会话";

// The cookie of a Set-Cookie value: the part before ";", of one of the two accepted forms.
[[nodiscard]] std::optional<std::string> accept_session_cookie(std::string_view set_cookie);

[[nodiscard]] boost::asio::awaitable<Result<FrontState>> activate(App& app, std::string code);
[[nodiscard]] boost::asio::awaitable<Result<FrontState>> logout(App& app);

}  // namespace tessaline
