/*
 * Judges web page and channel addresses by their parsed parts rather than their raw text;
 * check_web_url returns the serialised URL, check_socket_url only a yes or no.
 */
#include "net/web_address.hpp"

#include "net/url.hpp"

namespace tessaline::net {

namespace {

constexpr std::size_t max_web_url_bytes = 2048;
constexpr std::uint16_t channel_port = 443;

}  // namespace

Result<std::string> check_web_url(std::string_view text) {
    const auto invalid = [] { return make_error("网址无效"); };
    // Measured on the input; percent-encoding can make the returned href longer.
    if (text.size() > max_web_url_bytes) return invalid();
    auto url = parse_url(text);
    if (!url) return invalid();
    if (url->scheme() != "https" && url->scheme() != "http") return invalid();
    if (url->includes_credentials()) return invalid();
    return url->href();
}

bool check_socket_url(std::string_view address, std::string_view service_base_url) {
    const auto url = parse_url(address);
    if (!url || url->scheme() != "wss") return false;
    const auto base = parse_url(service_base_url);
    if (!base || !base->has_host() || url->host_kind() != base->host_kind() || url->host() != base->host()) {
        return false;
    }
    if (url->path() != "/api/socket") return false;
    if (url->includes_credentials()) return false;
    // A base URL with a port of its own (a local test service) moves the channel there too.
    return url->port_or_default() == base->port().value_or(channel_port);
}

}  // namespace tessaline::net
