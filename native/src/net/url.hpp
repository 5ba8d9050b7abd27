#pragma once

// URLs as browsers read them (the WHATWG URL Standard's basic parser and serialiser), so that
// an address we check is the address the web view will load. Hosts of special schemes go
// through UTS #46 (ICU, as in the web view); other schemes keep an opaque host and path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaline::net {

namespace detail {
class UrlParser;
}

enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

class Url {
public:
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] bool is_special() const;

    // Percent-encoded as in the serialisation.
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::string& password() const { return password_; }
    [[nodiscard]] bool includes_credentials() const { return !username_.empty() || !password_.empty(); }

    [[nodiscard]] HostKind host_kind() const { return host_kind_; }
    [[nodiscard]] bool has_host() const { return host_kind_ != HostKind::none; }
    // Serialised: "example.com", "127.0.0.1", "[::1]"; empty when there is no host.
    [[nodiscard]] const std::string& host() const { return host_; }

    // A scheme's default port is never kept: "https://a:443/" has no port.
    [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
    [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;

    [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
    // Percent-encoded segments, dot segments resolved; empty for an opaque path.
    [[nodiscard]] const std::vector<std::string>& path_segments() const { return segments_; }
    // Serialised path: "/a/b", or the opaque path as written ("blank" of "about:blank").
    [[nodiscard]] std::string path() const;

    [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

    [[nodiscard]] std::string href() const;
    // "scheme://host[:port]" for http(s), ws(s) and ftp (and blob: URLs of http(s)); else "null".
    [[nodiscard]] std::string origin() const;

    bool operator==(const Url&) const = default;

private:
    friend class detail::UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::none;
    std::string host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::vector<std::string> segments_;
    std::string opaque_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// An absolute URL. Input that is not UTF-8 is read with U+FFFD in place of bad bytes.
[[nodiscard]] Result<Url> parse_url(std::string_view input);
// A URL or a reference relative to base.
[[nodiscard]] Result<Url> parse_url(std::string_view input, const Url& base);

[[nodiscard]] bool is_special_scheme(std::string_view scheme);
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// "%XX" with two hex digits becomes that byte; any other "%" stays. The result is bytes.
[[nodiscard]] std::string percent_decode(std::string_view input);

}  // namespace tessaline::net
