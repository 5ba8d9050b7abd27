#pragma once

// The address rules of the service client: which web pages may open, and which channel
// address the service may hand out.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaline::net {

// An http or https URL of at most 2048 bytes without user name or password, in its
// serialised form ("HTTPS://Example.com" gives "https://example.com/"); else "网址无效".
[[nodiscard]] Result<std::string> check_web_url(std::string_view text);

// A wss URL at "/api/socket" on the host of the service's base URL, without user name or
// password, on port 443, or on the base URL's own port when it names one. Query and
// fragment are free.
[[nodiscard]] bool check_socket_url(std::string_view address, std::string_view service_base_url);

}  // namespace tessaline::net
