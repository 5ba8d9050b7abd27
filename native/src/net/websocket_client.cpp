#include "net/websocket_client.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <tuple>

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

#include "base/report.hpp"
#include "net/url.hpp"
#include "net/use_tuple.hpp"

namespace tessaline::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Events waiting for the owner; a full channel only delays the reader.
constexpr std::size_t event_buffer = 64;
// What one read may add to a message; a message over the limit costs no more than this.
constexpr std::size_t read_chunk = 64u << 10;
// A reader buffer larger than this is given back after its message (a read may grow it past
// one chunk, so the bar stands well above that).
constexpr std::size_t kept_buffer = 256u << 10;
// Pings waiting for room in the events: each costs the reader a pong of its transport's first,
// so the queue stays short unless the owner has stopped taking events.
constexpr std::size_t control_backlog = 1024;
// What the opening may read: the upgrade's answer, whose head the WebSocket parser already
// limits to 8 KiB, and the first frames behind it. The parser bounds neither a body nor a chunk
// extension, so a hostile answer would otherwise be read whole.
constexpr std::size_t upgrade_answer_limit = 16u << 10;

// Ends the connection under every pending operation; they complete with an error.
template <class State>
void cut(State& state) {
    error_code ec;
    beast::get_lowest_layer(state.tls->stream).socket().close(ec);
}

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

// What a failed read says: the server's close (also one the protocol forbids), a text message
// that is not UTF-8, the end of the stream, or anything else as an error.
WsEvent read_end(const error_code& ec) {
    if (ec == websocket::error::closed || ec == websocket::error::bad_close_code ||
        ec == websocket::error::bad_close_size || ec == websocket::error::bad_close_payload) {
        return {WsEvent::Kind::close, {}};
    }
    if (ec == websocket::error::bad_frame_payload) return {WsEvent::Kind::unreadable_text, {}};
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
        return {WsEvent::Kind::end, {}};
    }
    return {WsEvent::Kind::error, ec.message()};
}

}  // namespace

void ChannelLayer::cut() {
    error_code ec;
    beast::get_lowest_layer(*next_).socket().close(ec);
}

WebSocketConnection::State::State(std::unique_ptr<TlsConnection> connection, WsLimits connection_limits)
    : tls(std::move(connection)),
      ws(tls->stream),
      events(tls->stream.get_executor(), event_buffer),
      limits(connection_limits),
      send_timer(tls->stream.get_executor()) {}

WebSocketConnection::WebSocketConnection(std::unique_ptr<TlsConnection> tls, WsLimits limits)
    : state_(std::make_shared<State>(std::move(tls), limits)) {}

WebSocketConnection::~WebSocketConnection() {
    state_->alive = false;
    state_->events.close();
    state_->control.clear();
    state_->send_timer.cancel();
    cut(*state_);
}

asio::awaitable<std::variant<std::unique_ptr<WebSocketConnection>, WsOpenError>> WebSocketConnection::open(
    std::string address, WsLimits limits) {
    using Opened = std::variant<std::unique_ptr<WebSocketConnection>, WsOpenError>;
    const auto deadline = std::chrono::steady_clock::now() + limits.open;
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
    std::unique_ptr<WebSocketConnection> connection(new WebSocketConnection(std::move(*tls), limits));
    auto& ws = connection->state_->ws;
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
    }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // The reader keeps its own limit and drops what is over it; the transport's own would end
    // the connection instead.
    ws.read_message_max(0);
    beast::get_lowest_layer(connection->state_->tls->stream).expires_at(deadline);
    ws.next_layer().limit_reads(upgrade_answer_limit);
    auto [ec] = co_await ws.async_handshake(host, target, use_tuple);
    if (ec) co_return Opened(WsOpenError{expired() || ec == beast::error::timeout, "upgrade failed: " + ec.message()});
    ws.next_layer().lift_read_limit();
    beast::get_lowest_layer(connection->state_->tls->stream).expires_never();

    connection->start_reader();
    co_return Opened(std::move(connection));
}

void WebSocketConnection::start_reader() {
    auto state = state_;
    const auto executor = state->tls->stream.get_executor();

    // Moves queued control frames into the events, waiting for room; one runs at a time.
    const auto pump = [](std::shared_ptr<WebSocketConnection::State> s) -> asio::awaitable<void> {
        while (s->alive && !s->control.empty()) {
            WsEvent event = std::move(s->control.front());
            s->control.pop_front();
            if (event.kind == WsEvent::Kind::pong) s->pong_waiting = false;
            auto [ec] = co_await s->events.async_send(error_code{}, std::move(event), use_tuple);
            if (ec) break;
        }
        s->pumping = false;
    };

    // Control frames are seen inside a read, which cannot wait for room: they queue instead.
    state->ws.control_callback([weak = std::weak_ptr<State>(state), executor, pump](websocket::frame_type kind,
                                                                                   beast::string_view payload) {
        const auto s = weak.lock();
        if (!s || !s->alive) return;
        try {
            if (kind == websocket::frame_type::ping) {
                // More pings than the owner could ever answer: the connection is past saving.
                if (s->control.size() >= control_backlog) return cut(*s);
                s->control.push_back(WsEvent{WsEvent::Kind::ping, std::string(payload)});
            } else if (kind == websocket::frame_type::pong) {
                // A sign of life already waits; a second one would say nothing more.
                if (s->pong_waiting) return;
                s->pong_waiting = true;
                s->control.push_back(WsEvent{WsEvent::Kind::pong, std::string(payload)});
            } else {
                // Heard now, not when the transport has answered it and the server has ended
                // the connection, which it may never do.
                s->closed_by_peer = true;
                s->control.push_back(WsEvent{WsEvent::Kind::close, {}});
            }
            if (!s->pumping) {
                s->pumping = true;
                asio::co_spawn(executor, pump(s), asio::detached);
            }
        } catch (...) {
            report_current_exception("a WebSocket control frame");
            cut(*s);
        }
    });

    asio::co_spawn(
        executor,
        [state]() -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            while (state->alive) {
                // 1. One whole message, kept only up to the limit.
                error_code ec;
                std::size_t size = 0;
                bool dropped = false;
                do {
                    std::size_t added = 0;
                    std::tie(ec, added) = co_await state->ws.async_read_some(buffer, read_chunk, use_tuple);
                    if (ec) break;
                    size += added;
                    if (size > state->limits.message) {
                        dropped = true;
                        buffer.clear();
                    }
                } while (!state->ws.is_message_done());
                if (!state->alive) co_return;

                // 2. The end of the connection, unless the server's close already said so.
                if (ec) {
                    if (state->closed_by_peer) co_return;
                    (void)co_await state->events.async_send(error_code{}, read_end(ec), use_tuple);
                    co_return;
                }

                // 3. The message, or word that one was dropped.
                WsEvent frame;
                if (dropped) {
                    frame.kind = WsEvent::Kind::dropped;
                } else {
                    frame.kind = state->ws.got_text() ? WsEvent::Kind::text : WsEvent::Kind::binary;
                    frame.payload = beast::buffers_to_string(buffer.data());
                }
                buffer.clear();
                if (buffer.capacity() > kept_buffer) buffer.shrink_to_fit();
                auto [send_ec] = co_await state->events.async_send(error_code{}, std::move(frame), use_tuple);
                if (send_ec) co_return;
            }
        },
        // Whatever fails inside the reader (memory, for one) ends the connection as a read error.
        [state](std::exception_ptr failure) {
            if (!failure || !state->alive) return;
            cut(*state);
            (void)state->events.try_send(error_code{}, WsEvent{WsEvent::Kind::error, "reader failed"});
        });
}

template <class Send>
asio::awaitable<Result<void>> WebSocketConnection::limited(Send send) {
    auto& s = *state_;
    const std::uint64_t number = ++s.sends;
    s.send_timed_out = false;
    s.send_timer.expires_after(s.limits.send);
    s.send_timer.async_wait([weak = std::weak_ptr<State>(state_), number](error_code ec) {
        const auto held = weak.lock();
        // A late expiry of an earlier send's limit cuts nothing.
        if (ec || !held || held->sends != number) return;
        held->send_timed_out = true;
        cut(*held);
    });
    const error_code ec = co_await send();
    ++s.sends;
    s.send_timer.cancel();
    if (s.send_timed_out) co_return make_error("send timed out");
    if (ec) co_return make_error(ec.message());
    co_return success();
}

asio::awaitable<Result<void>> WebSocketConnection::send_text(std::string text) {
    co_return co_await limited([this, &text]() -> asio::awaitable<error_code> {
        state_->ws.text(true);
        auto [ec, n] = co_await state_->ws.async_write(asio::buffer(text), use_tuple);
        (void)n;
        co_return ec;
    });
}

asio::awaitable<Result<void>> WebSocketConnection::send_pong(std::string payload) {
    websocket::ping_data data;
    data.assign(payload.substr(0, data.max_size()));
    co_return co_await limited([this, &data]() -> asio::awaitable<error_code> {
        auto [ec] = co_await state_->ws.async_pong(data, use_tuple);
        co_return ec;
    });
}

asio::awaitable<Result<void>> WebSocketConnection::send_close() {
    // Beast's close also waits for the service's answer; a silent service may not hold up the restart.
    beast::get_lowest_layer(state_->tls->stream).expires_after(std::chrono::seconds(1));
    co_return co_await limited([this]() -> asio::awaitable<error_code> {
        auto [ec] = co_await state_->ws.async_close(websocket::close_reason{}, use_tuple);
        co_return ec;
    });
}

}  // namespace tessaline::net
