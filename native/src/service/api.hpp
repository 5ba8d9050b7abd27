#pragma once

// The one routine for every HTTPS exchange with the classroom service.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/json_document.hpp"

namespace tessaline::service {

enum class Method { get, post };

struct ApiRequest {
    Method method = Method::get;
    // Appended to the base URL unchanged; begins with "/".
    std::string path;
    // Sent as the Cookie header when not empty.
    std::string cookie;
    // Sent compact with sorted keys, as application/json.
    std::optional<nlohmann::json> body;
};

struct ApiResponse {
    // The body as one JSON value; a body that is not one (or nests too deep) is an empty object.
    json::Document json;
    // The first Set-Cookie value, only when every byte is a tab or 0x20..0x7E.
    std::optional<std::string> setCookie;
};

struct ApiError {
    // Absent when no answer head arrived.
    std::optional<std::uint16_t> status;
    std::string message;
};

using ApiResult = std::variant<ApiResponse, ApiError>;

inline constexpr const char* server_request_failed_text = "服务器请求失败";

// The limit on a whole exchange.
inline constexpr std::chrono::milliseconds request_time_limit = std::chrono::seconds(12);

// One new connection per call, a 12-second limit on the whole exchange, no redirects. May be
// awaited from any worker of the runtime.
[[nodiscard]] boost::asio::awaitable<ApiResult> api_request(std::string base_url, ApiRequest request);
// The same, trying these addresses in turn instead of those the base URL's host resolves to
// (tests of a host with several addresses), and with another limit (tests that wait for it).
[[nodiscard]] boost::asio::awaitable<ApiResult> api_request(std::string base_url, ApiRequest request,
                                                            std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                                            std::chrono::milliseconds time_limit = request_time_limit);

// How the service layer reaches the service; tests put a scripted one in its place.
class ServiceApi {
public:
    virtual ~ServiceApi() = default;
    [[nodiscard]] virtual boost::asio::awaitable<ApiResult> request(ApiRequest request) = 0;
};

// The real one: api_request against the build's base URL. The program keeps the 12-second
// limit; tests that wait for it give a shorter one.
class HttpsServiceApi final : public ServiceApi {
public:
    explicit HttpsServiceApi(std::string base_url, std::chrono::milliseconds time_limit = request_time_limit)
        : base_url_(std::move(base_url)), time_limit_(time_limit) {}
    [[nodiscard]] boost::asio::awaitable<ApiResult> request(ApiRequest request) override {
        co_return co_await api_request(base_url_, std::move(request), {}, time_limit_);
    }

private:
    std::string base_url_;
    std::chrono::milliseconds time_limit_;
};

}  // namespace tessaline::service
