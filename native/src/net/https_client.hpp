#pragma once

// A small HTTPS/1.1 client: one request on one new connection, TLS 1.2 or later, the server
// verified against OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR included)
// and the host name. No redirects, no proxy, no header of its own besides Host and
// Content-Length. Failures are values with a short English text that reaches the user as is.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/result.hpp"
#include "net/url.hpp"

namespace tessaline::net {

struct HttpHeader {
    std::string name{};
    std::string value{};

    bool operator==(const HttpHeader&) const = default;
};

struct HttpsRequest {
    std::string method{};
    // Absolute https URL; its path and query are the request target.
    std::string url{};
    // Sent in this order after Host.
    std::vector<HttpHeader> headers{};
    // Sent with its Content-Length; a POST without one says Content-Length 0.
    std::optional<std::string> body{};
};

struct HttpsHead {
    std::uint16_t status = 0;
    // In the order received, names as the server wrote them.
    std::vector<HttpHeader> headers{};

    // Every value of one header, in order; the name compares without case.
    [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
};

// Where a TLS connection goes: the URL's host (IPv6 without brackets) and its port.
struct TlsEndpoint {
    std::string host{};
    std::uint16_t port = 443;
};

// An https or wss URL without user name or password, as an endpoint.
[[nodiscard]] Result<TlsEndpoint> tls_endpoint(const Url& url);

// Tab, space, visible ASCII and bytes from 0x80: what a header value can carry. Line breaks
// and other control bytes would end the header or smuggle another one in.
[[nodiscard]] bool is_valid_header_value(std::string_view value);

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// A verified TLS connection; the context outlives the stream made from it.
struct TlsConnection {
    TlsConnection(boost::asio::ssl::context tls_context, const boost::asio::any_io_executor& executor)
        : context(std::move(tls_context)), stream(executor, context) {}

    boost::asio::ssl::context context;
    TlsStream stream;
};

// Where a connection may go, in the order to try; empty: the endpoint's host is resolved.
// Tests give their own list; the program never does.
using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

// Resolve, connect and TLS handshake (SNI, peer and host name verified), all before
// `deadline`. The stream keeps that deadline for what follows until it is set again. Must run
// on a strand: the stream's timeout fires on its executor, beside the connect loop.
[[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<TlsConnection>>> connect_tls(
    TlsEndpoint endpoint, std::chrono::steady_clock::time_point deadline, Addresses addresses);
[[nodiscard]] inline boost::asio::awaitable<Result<std::unique_ptr<TlsConnection>>> connect_tls(
    TlsEndpoint endpoint, std::chrono::steady_clock::time_point deadline) {
    return connect_tls(std::move(endpoint), deadline, Addresses{});
}

// One exchange: `send` connects, writes the request and reads the answer's head; `read_body`
// reads the rest. One limit covers both, from the start of connecting to the last body byte.
// Once a head has arrived, its status is the answer's even when the rest of it cannot be read.
// Both run on a strand of the client's own, so the caller may be on any worker of a pool.
// What the answer can make it hold is bounded: the head, then a chunk line or the trailers,
// each with one read, and the body.
class HttpsClient {
public:
    explicit HttpsClient(std::chrono::steady_clock::duration limit) : limit_(limit) {}
    HttpsClient(std::chrono::steady_clock::duration limit, Addresses addresses)
        : limit_(limit), addresses_(std::move(addresses)) {}

    [[nodiscard]] boost::asio::awaitable<Result<HttpsHead>> send(HttpsRequest request);
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> read_body();

private:
    using Parser = boost::beast::http::response_parser<boost::beast::http::string_body>;

    [[nodiscard]] boost::asio::awaitable<Result<HttpsHead>> exchange_head(HttpsRequest request);
    [[nodiscard]] boost::asio::awaitable<Result<std::string>> exchange_body();

    std::chrono::steady_clock::duration limit_;
    // Made from the caller's executor by `send`; the connection and its timers live on it.
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
    std::chrono::steady_clock::time_point deadline_{};
    Addresses addresses_;
    // Why the body cannot be read, known from the head already (a refused value, a size too large).
    std::optional<std::string> failure_;
    std::unique_ptr<TlsConnection> connection_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
};

}  // namespace tessaline::net
