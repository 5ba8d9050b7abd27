#include "net/websocket_client.hpp"

#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/url.hpp"

namespace tessaline::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Events waiting for the owner; a full channel only delays the reader.
constexpr std::size_t event_buffer = 64;

// The request target as the address writes it, up to the fragment: the service's query goes
// to its channel byte for byte, as a parser's normal form would not keep it ("'" becomes
// "%27"). A target that cannot stand in a request line as written takes the parsed form.
std::optional<std::string> target_as_written(std::string_view address) {
    const auto scheme_end = address.find(':');
    if (scheme_end == std::string_view::npos || address.substr(scheme_end, 3) != "://") return std::nullopt;
    const auto start = address.find_first_of("/?#\\", scheme_end + 3);
    std::string target;
    if (start != std::string_view::npos) target = address.substr(start, address.find('#', start) - start);
    if (target.empty() || target.front() == '?') target.insert(0, "/");
    if (target.front() != '/') return std::nullopt;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return std::nullopt;
    }
    return target;
}

}  // namespace

WebSocketConnection::State::State(std::unique_ptr<TlsConnection> connection)
    : tls(std::move(connection)), ws(tls->stream), events(tls->stream.get_executor(), event_buffer) {}

WebSocketConnection::WebSocketConnection(std::unique_ptr<TlsConnection> tls)
    : state_(std::make_shared<State>(std::move(tls))) {}

WebSocketConnection::~WebSocketConnection() {
    state_->alive = false;
    state_->events.close();
    error_code ec;
    beast::get_lowest_layer(state_->tls->stream).socket().close(ec);
}

asio::awaitable<std::variant<std::unique_ptr<WebSocketConnection>, WsOpenError>> WebSocketConnection::open(
    std::string address, std::chrono::steady_clock::duration limit) {
    using Opened = std::variant<std::unique_ptr<WebSocketConnection>, WsOpenError>;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto expired = [deadline] { return std::chrono::steady_clock::now() >= deadline; };

    // 1. The address as the service sent it: host, port and the target with its query.
    const auto url = parse_url(address);
    if (!url || url->scheme() != "wss") co_return Opened(WsOpenError{false, "invalid channel address"});
    auto endpoint = tls_endpoint(*url);
    if (!endpoint) co_return Opened(WsOpenError{false, endpoint.error()});
    std::string target = url->path();
    if (url->query()) target += "?" + *url->query();
    if (auto written = target_as_written(address)) target = std::move(*written);
    const std::string host = url->port() ? url->host() + ":" + std::to_string(*url->port()) : url->host();

    // 2. TCP and TLS.
    auto tls = co_await connect_tls(*endpoint, deadline);
    if (!tls) co_return Opened(WsOpenError{expired(), tls.error()});

    // 3. The upgrade, with nothing added to the handshake.
    std::unique_ptr<WebSocketConnection> connection(new WebSocketConnection(std::move(*tls)));
    auto& ws = connection->state_->ws;
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
    }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(0);
    beast::get_lowest_layer(connection->state_->tls->stream).expires_at(deadline);
    auto [ec] = co_await ws.async_handshake(host, target, use_tuple);
    if (ec) co_return Opened(WsOpenError{expired() || ec == beast::error::timeout, "upgrade failed: " + ec.message()});
    beast::get_lowest_layer(connection->state_->tls->stream).expires_never();

    connection->start_reader();
    co_return Opened(std::move(connection));
}

void WebSocketConnection::start_reader() {
    auto state = state_;
    // Control frames are seen inside a read; they become events of their own.
    state->ws.control_callback([raw = state.get()](websocket::frame_type kind, beast::string_view payload) {
        if (!raw->alive) return;
        if (kind == websocket::frame_type::ping) {
            (void)raw->events.try_send(error_code{}, WsEvent{WsEvent::Kind::ping, std::string(payload)});
        } else if (kind == websocket::frame_type::pong) {
            (void)raw->events.try_send(error_code{}, WsEvent{WsEvent::Kind::pong, std::string(payload)});
        }
    });
    asio::co_spawn(
        state->tls->stream.get_executor(),
        [state]() -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            while (state->alive) {
                auto [ec, size] = co_await state->ws.async_read(buffer, use_tuple);
                (void)size;
                if (!state->alive) co_return;
                if (ec) {
                    WsEvent end;
                    if (ec == websocket::error::closed) {
                        end.kind = WsEvent::Kind::close;
                    } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                               ec == asio::ssl::error::stream_truncated) {
                        end.kind = WsEvent::Kind::end;
                    } else {
                        end = WsEvent{WsEvent::Kind::error, ec.message()};
                    }
                    (void)co_await state->events.async_send(error_code{}, std::move(end), use_tuple);
                    co_return;
                }
                WsEvent frame{state->ws.got_text() ? WsEvent::Kind::text : WsEvent::Kind::binary,
                              beast::buffers_to_string(buffer.data())};
                buffer.consume(buffer.size());
                auto [send_ec] = co_await state->events.async_send(error_code{}, std::move(frame), use_tuple);
                if (send_ec) co_return;
            }
        },
        asio::detached);
}

asio::awaitable<Result<void>> WebSocketConnection::send_text(std::string text) {
    state_->ws.text(true);
    auto [ec, n] = co_await state_->ws.async_write(asio::buffer(text), use_tuple);
    (void)n;
    if (ec) co_return make_error(ec.message());
    co_return success();
}

asio::awaitable<Result<void>> WebSocketConnection::send_pong(std::string payload) {
    websocket::ping_data data;
    data.assign(payload.substr(0, data.max_size()));
    auto [ec] = co_await state_->ws.async_pong(data, use_tuple);
    if (ec) co_return make_error(ec.message());
    co_return success();
}

asio::awaitable<Result<void>> WebSocketConnection::send_close() {
    // Beast's close also waits for the service's answer; a silent service may not hold up the restart.
    beast::get_lowest_layer(state_->tls->stream).expires_after(std::chrono::seconds(1));
    auto [ec] = co_await state_->ws.async_close(websocket::close_reason{}, use_tuple);
    if (ec) co_return make_error(ec.message());
    co_return success();
}

}  // namespace tessaline::net
