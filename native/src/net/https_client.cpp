#include "net/https_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/trusted_roots.hpp"
#include "net/use_tuple.hpp"

namespace tessaline::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Generous for a menu of icons, small enough that a broken server cannot exhaust memory.
constexpr std::uint64_t answer_body_limit = 16u << 20;
constexpr std::uint32_t answer_head_limit = 64u << 10;
// The read buffer's most: the parser needs a head, a chunk line with its extensions and the
// trailers each whole in it, and bounds neither of the last two itself; one read fills at most
// what is left. The trailers' fields are kept, a few dozen bytes each: at most about 1.5 MB.
constexpr std::size_t answer_buffer_limit = answer_head_limit;

const char* const timed_out_text = "request timed out";

// How long one resolved address may take to accept the connection before the next one gets its
// chance: a black-holed route (broken IPv6 on a school network) must not use up the whole limit.
// The last address has whatever is left.
constexpr auto per_address_limit = std::chrono::seconds(2);

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    for (const char t : std::string_view("!#$%&'*+-.^_`|~")) {
        if (c == static_cast<unsigned char>(t)) return true;
    }
    return false;
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool is_valid_target(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return false;
    }
    return true;
}

// Whatever a layer reports when the limit cut it short (the TLS layer may call it a cancelled
// operation), the user reads the timeout text.
bool is_timeout(const error_code& ec, Clock::time_point deadline) {
    return ec == beast::error::timeout || Clock::now() >= deadline;
}

bool is_closed(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

std::string with_cause(std::string_view what, const error_code& ec) {
    return std::string(what) + ": " + ec.message();
}

ssl::context make_tls_context() {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // Level 2 whatever OpenSSL's configuration says (its own default is 1): no server key under
    // 2048-bit RSA or 224-bit EC, no SHA-1 signature.
    SSL_CTX_set_security_level(context.native_handle(), 2);
    context.set_verify_mode(ssl::verify_peer);
    trust_system_roots(context);
    return context;
}

// getaddrinfo cannot be interrupted: the lookup finishes on its own, and we stop waiting for
// it at the deadline.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const TlsEndpoint& endpoint, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    using Outcome = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
    struct Lookup {
        explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), outcome(executor, 1) {}
        tcp::resolver resolver;
        Outcome outcome;
    };

    const auto executor = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(executor);
    lookup->resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                   [lookup](error_code ec, tcp::resolver::results_type results) {
                                       lookup->outcome.try_send(ec, std::move(results));
                                   });
    asio::steady_timer timer(executor, deadline);
    auto first = co_await (lookup->outcome.async_receive(use_tuple) || timer.async_wait(use_tuple));
    if (first.index() == 1) co_return make_error(timed_out_text);
    auto [ec, results] = std::get<0>(std::move(first));
    if (ec) co_return make_error(with_cause("could not resolve " + endpoint.host, ec));
    co_return std::move(results);
}

template <class T>
asio::awaitable<std::optional<Result<T>>> held(asio::awaitable<Result<T>> task) {
    co_return co_await std::move(task);
}

// Runs `task` on `strand` (co_spawn wants a result it can make empty).
template <class T>
asio::awaitable<Result<T>> on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<Result<T>> task) {
    auto result = co_await asio::co_spawn(strand, held(std::move(task)), asio::use_awaitable);
    co_return std::move(*result);
}

std::string handshake_failure(TlsStream& stream, const error_code& ec, Clock::time_point deadline) {
    if (is_timeout(ec, deadline)) return timed_out_text;
    const long verdict = SSL_get_verify_result(stream.native_handle());
    if (verdict != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
    return with_cause("TLS handshake failed", ec);
}

}  // namespace

std::vector<std::string> HttpsHead::values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& header : headers) {
        if (beast::iequals(header.name, name)) found.push_back(header.value);
    }
    return found;
}

Result<TlsEndpoint> tls_endpoint(const Url& url) {
    if (url.scheme() != "https" && url.scheme() != "wss") return make_error("unsupported URL scheme: " + url.scheme());
    if (url.includes_credentials() || !url.has_host() || url.host().empty()) return make_error("invalid URL");
    std::string host = url.host();
    if (url.host_kind() == HostKind::ipv6) host = host.substr(1, host.size() - 2);
    return TlsEndpoint{.host = std::move(host), .port = url.port_or_default().value_or(443)};
}

bool is_valid_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\t') continue;
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

asio::awaitable<Result<std::unique_ptr<TlsConnection>>> connect_tls(TlsEndpoint endpoint, Clock::time_point deadline,
                                                                    Addresses addresses) {
    const auto executor = co_await asio::this_coro::executor;

    // 1. The TLS context: TLS 1.2 or later, the system's trust store (or SSL_CERT_FILE).
    std::unique_ptr<TlsConnection> connection;
    try {
        connection = std::make_unique<TlsConnection>(make_tls_context(), executor);
    } catch (const std::exception& e) {
        co_return make_error(std::string("could not set up TLS: ") + e.what());
    }
    auto& stream = connection->stream;

    // 2. Resolve the host.
    if (addresses.empty()) {
        auto resolved = co_await resolve(endpoint, deadline);
        if (!resolved) co_return std::move(resolved).take_error();
        for (const auto& entry : *resolved) addresses.push_back(entry.endpoint());
    }

    // 3. Connect to the first address that answers, each in turn.
    auto& tcp_layer = beast::get_lowest_layer(stream);
    error_code connect_ec = asio::error::host_not_found;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool last = i + 1 == addresses.size();
        tcp_layer.expires_at(last ? deadline : std::min(deadline, Clock::now() + per_address_limit));
        std::tie(connect_ec) = co_await tcp_layer.async_connect(addresses[i], use_tuple);
        if (!connect_ec || Clock::now() >= deadline) break;
        tcp_layer.close();
    }
    tcp_layer.expires_at(deadline);
    if (is_timeout(connect_ec, deadline)) co_return make_error(timed_out_text);
    if (connect_ec == asio::error::connection_refused) co_return make_error("connection refused");
    if (connect_ec) co_return make_error(with_cause("could not connect", connect_ec));

    // 4. TLS handshake: SNI for names (never for address literals), then the chain and the name.
    error_code literal_ec;
    (void)asio::ip::make_address(endpoint.host, literal_ec);
    if (literal_ec && SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()) != 1) {
        co_return make_error("could not set up TLS: invalid server name");
    }
    stream.set_verify_callback([check = ssl::host_name_verification(endpoint.host)](
                                   bool preverified, ssl::verify_context& context) {
        if (check(preverified, context)) return true;
        // The check leaves the chain's verdict alone; say why the handshake is refused.
        if (preverified) X509_STORE_CTX_set_error(context.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
        return false;
    });
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_ec) co_return make_error(handshake_failure(stream, handshake_ec, deadline));

    co_return std::move(connection);
}

asio::awaitable<Result<HttpsHead>> HttpsClient::send(HttpsRequest request) {
    // Beast's timeout handler closes the socket on the stream's executor; on a bare pool it could
    // run beside the connect loop that closes and reopens the same socket.
    strand_.emplace(asio::make_strand(co_await asio::this_coro::executor));
    co_return co_await on_strand(*strand_, exchange_head(std::move(request)));
}

asio::awaitable<Result<std::string>> HttpsClient::read_body() {
    if (!strand_) co_return make_error("no answer to read");
    co_return co_await on_strand(*strand_, exchange_body());
}

asio::awaitable<Result<HttpsHead>> HttpsClient::exchange_head(HttpsRequest request) {
    deadline_ = Clock::now() + limit_;
    const auto deadline = deadline_;

    // 1. Check the address and every header before anything leaves.
    const auto url = parse_url(request.url);
    if (!url) co_return make_error("invalid request URL");
    if (url->scheme() != "https") co_return make_error("unsupported URL scheme: " + url->scheme());
    auto endpoint = tls_endpoint(*url);
    if (!endpoint) co_return std::move(endpoint).take_error();
    const auto method = http::string_to_verb(request.method);
    if (method == http::verb::unknown) co_return make_error("invalid request method");
    std::string target = url->path();
    if (url->query()) target += "?" + *url->query();
    if (!is_valid_target(target)) co_return make_error("invalid request URL");

    http::request<http::string_body> message{method, target, 11};
    message.set(http::field::host, url->port() ? url->host() + ":" + std::to_string(*url->port()) : url->host());
    for (const auto& header : request.headers) {
        if (!is_valid_header_name(header.name)) co_return make_error("invalid header name: " + header.name);
        if (!is_valid_header_value(header.value)) co_return make_error("invalid header value: " + header.name);
        message.insert(header.name, header.value);
    }
    if (request.body) message.body() = std::move(*request.body);
    message.prepare_payload();

    // 2. Connect.
    auto connection = co_await connect_tls(std::move(*endpoint), deadline, addresses_);
    if (!connection) co_return std::move(connection).take_error();
    connection_ = std::move(*connection);

    // 3. Send the request.
    auto [write_ec, written] = co_await http::async_write(connection_->stream, message, use_tuple);
    (void)written;
    if (is_timeout(write_ec, deadline)) co_return make_error(timed_out_text);
    if (write_ec) co_return make_error(with_cause("could not send the request", write_ec));

    // 4. Read the answer's head, past interim ones (100 Continue, 103 Early Hints); 101 is never
    //    asked for, so it counts as the answer.
    const auto interim = [](unsigned code) { return code >= 100 && code <= 199 && code != 101; };
    buffer_.max_size(answer_buffer_limit);
    unsigned status = 0;
    error_code head_ec;
    do {
        parser_.emplace();
        parser_->header_limit(answer_head_limit);
        parser_->body_limit(answer_body_limit);
        // The parser sets the status once the whole head is in, before it reads the fields.
        parser_->get().result(0);
        std::tie(head_ec, std::ignore) = co_await http::async_read_header(connection_->stream, buffer_, *parser_, use_tuple);
        status = parser_->get().result_int();
    } while (!head_ec && interim(status));
    if (head_ec && (status == 0 || interim(status))) {
        if (is_timeout(head_ec, deadline)) co_return make_error(timed_out_text);
        if (is_closed(head_ec)) co_return make_error("connection closed before the answer");
        if (head_ec == http::error::header_limit || head_ec == http::error::buffer_overflow) {
            co_return make_error("answer head too large");
        }
        co_return make_error(with_cause("invalid answer", head_ec));
    }

    // The head arrived: its status stands even when a header value or the announced body size
    // is refused; reading the body then fails with that reason.
    HttpsHead head;
    head.status = static_cast<std::uint16_t>(status);
    for (const auto& field : parser_->get()) {
        head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    if (head_ec == http::error::body_limit) {
        failure_ = "answer too large";
    } else if (head_ec) {
        failure_ = with_cause("invalid answer", head_ec);
    }
    co_return head;
}

asio::awaitable<Result<std::string>> HttpsClient::exchange_body() {
    if (!connection_ || !parser_) co_return make_error("no answer to read");
    if (failure_) {
        connection_.reset();
        co_return make_error(*failure_);
    }

    // 5. Read the body to its end, within what is left of the limit.
    auto [ec, bytes] = co_await http::async_read(connection_->stream, buffer_, *parser_, use_tuple);
    (void)bytes;
    std::string body = parser_->release().body();
    // No connection outlives its exchange.
    connection_.reset();
    if (is_timeout(ec, deadline_)) co_return make_error(timed_out_text);
    if (is_closed(ec)) co_return make_error("connection closed before the end of the answer");
    if (ec == http::error::body_limit) co_return make_error("answer too large");
    if (ec == http::error::buffer_overflow) co_return make_error("invalid answer: chunk line or trailers too large");
    if (ec) co_return make_error(with_cause("could not read the answer", ec));
    co_return body;
}

}  // namespace tessaline::net
