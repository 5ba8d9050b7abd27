#include <chrono>
#include <exception>
#include <string_view>

#include "net/https_client.hpp"
#include "service/api.hpp"

namespace tessaline::service {

namespace {

// A cookie is handed on only when it is plain text: tab or 0x20..0x7E, nothing else.
bool is_plain_cookie_text(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

std::string refusal_message(const json::Document& json) {
    return json.string_member("error").value_or(server_request_failed_text);
}

boost::asio::awaitable<ApiResult> exchange(std::string base_url, ApiRequest request, net::Addresses addresses,
                                           std::chrono::milliseconds time_limit) {
    // 1. A new client for this request alone: one limit on the whole exchange, no redirects.
    net::HttpsClient client(time_limit, std::move(addresses));

    // 2. The URL is the base URL followed by the path, nothing added.
    net::HttpsRequest https;
    https.method = request.method == Method::post ? "POST" : "GET";
    https.url = base_url + request.path;

    // 3. Accept, Origin always, Cookie only when one is stored, and the JSON body's type.
    https.headers.push_back({"Accept", "*/*"});
    https.headers.push_back({"Origin", base_url});
    if (!request.cookie.empty()) https.headers.push_back({"Cookie", request.cookie});
    if (request.body) {
        https.headers.push_back({"Content-Type", "application/json"});
        https.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // 4. Send and wait for the answer's head.
    auto head = co_await client.send(std::move(https));
    if (!head) co_return ApiError{.status = std::nullopt, .message = head.error()};

    // 5. The status.
    const std::uint16_t status = head->status;

    // 6. Only the first Set-Cookie counts, and only as plain text.
    std::optional<std::string> set_cookie;
    if (const auto cookies = head->values("Set-Cookie"); !cookies.empty() && is_plain_cookie_text(cookies.front())) {
        set_cookie = cookies.front();
    }

    // 7. The whole body.
    auto body = co_await client.read_body();
    if (!body) co_return ApiError{.status = status, .message = body.error()};

    // 8. Parse it: one JSON value, kept as its text and read on demand.
    auto json = json::Document::parse(std::move(*body));

    // 9. A 2xx answer.
    if (status >= 200 && status <= 299) co_return ApiResponse{.json = std::move(json), .setCookie = std::move(set_cookie)};

    // 10. Anything else, redirects included, is a refusal.
    co_return ApiError{.status = status, .message = refusal_message(json)};
}

}  // namespace

boost::asio::awaitable<ApiResult> api_request(std::string base_url, ApiRequest request) {
    co_return co_await api_request(std::move(base_url), std::move(request), net::Addresses{});
}

boost::asio::awaitable<ApiResult> api_request(std::string base_url, ApiRequest request, net::Addresses addresses,
                                              std::chrono::milliseconds time_limit) {
    // The callers expect a result, never an exception (memory exhaustion, for one).
    try {
        co_return co_await exchange(std::move(base_url), std::move(request), std::move(addresses), time_limit);
    } catch (const std::exception& e) {
        co_return ApiError{.status = std::nullopt, .message = e.what()};
    }
}

}  // namespace tessaline::service
