#pragma once

// A WebSocket client over TLS opened from an address text alone: no cookie, no Origin, no
// header of its own (not even a User-Agent). One reader runs beside the owner; frames arrive
// as events on a channel so that the owner can wait for a frame or a timer, whichever first.
// Memory stays bounded whatever the server sends: the opening answer may take only so many
// bytes, messages over a limit are read and dropped, control frames wait in a queue of their
// own, and no send can wait for ever. A close from the server, or a frame the protocol
// forbids, is an event at once, whether or not the server ever ends the connection.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/result.hpp"
#include "net/https_client.hpp"

namespace tessaline::net {

struct WsEvent {
    // dropped: a text or binary message over the limit, read to its end and not kept.
    // unreadable_text: a text message that is not UTF-8; the connection ends with it.
    // close: the server's close frame, a malformed one too.
    enum class Kind { text, binary, dropped, unreadable_text, ping, pong, close, end, error };
    Kind kind = Kind::end;
    std::string payload;  // the frame's bytes, or the error's text
};

struct WsLimits {
    // The opening: TCP, TLS, host-name verification and the upgrade.
    std::chrono::steady_clock::duration open{};
    // Each send; running past it cuts the connection and fails that send.
    std::chrono::steady_clock::duration send{};
    // The largest message kept, in bytes.
    std::size_t message = 0;
};

using WsEventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WsEvent)>;

// The layer between the WebSocket and TLS. It counts what the opening may still read, and ends
// the connection at once where the WebSocket would tear it down: after a close, or after a
// frame the protocol forbids, a server that never ends the connection would otherwise hold
// the read (and the write lock with it) for ever.
class ChannelLayer {
public:
    using executor_type = TlsStream::executor_type;
    using next_layer_type = TlsStream;

    explicit ChannelLayer(TlsStream& next) : next_(&next) {}

    [[nodiscard]] executor_type get_executor() noexcept { return next_->get_executor(); }
    [[nodiscard]] TlsStream& next_layer() noexcept { return *next_; }

    // Reads fail with `message_size` once this many more bytes have been read.
    void limit_reads(std::size_t bytes) { budget_ = bytes; }
    void lift_read_limit() { budget_.reset(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                if (!budget_) return next_->async_read_some(into, std::move(handler));
                if (*budget_ == 0) {
                    return boost::asio::post(get_executor(), boost::beast::bind_front_handler(
                                                                 std::move(handler),
                                                                 boost::asio::error::make_error_code(
                                                                     boost::asio::error::message_size),
                                                                 std::size_t{0}));
                }
                next_->async_read_some(boost::beast::buffers_prefix(*budget_, into),
                                       Counted<decltype(handler)>{std::move(handler), this});
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_->async_write_some(buffers, std::forward<Token>(token));
    }

    // Closes the socket under every pending operation.
    void cut();

    friend void teardown(boost::beast::role_type, ChannelLayer& layer, boost::system::error_code& ec) {
        layer.cut();
        ec = {};
    }
    template <class Handler>
    friend void async_teardown(boost::beast::role_type, ChannelLayer& layer, Handler&& handler) {
        layer.cut();
        boost::asio::post(layer.get_executor(),
                          boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
    }

private:
    // Takes what a read brought in off the budget, then completes the read.
    template <class Handler>
    struct Counted {
        Handler handler;
        ChannelLayer* layer;

        using executor_type = boost::asio::associated_executor_t<Handler, TlsStream::executor_type>;
        [[nodiscard]] auto get_executor() const noexcept {
            return boost::asio::get_associated_executor(handler, layer->get_executor());
        }
        void operator()(boost::system::error_code ec, std::size_t bytes) {
            if (layer->budget_) *layer->budget_ -= std::min(*layer->budget_, bytes);
            std::move(handler)(ec, bytes);
        }
    };

    TlsStream* next_;
    std::optional<std::size_t> budget_;
};

struct WsOpenError {
    bool timed_out = false;
    std::string text;
};

class WebSocketConnection {
public:
    // TLS, host-name verification and the upgrade, all within `limits.open`. Must run on a
    // strand; the reader, the control queue and every send then share it.
    [[nodiscard]] static boost::asio::awaitable<std::variant<std::unique_ptr<WebSocketConnection>, WsOpenError>> open(
        std::string address, WsLimits limits);

    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Messages in the order received, control frames in theirs, each as soon as there is room;
    // a pong already waiting stands for the ones after it. Nothing follows close, end or error.
    [[nodiscard]] WsEventChannel& events() { return state_->events; }

    // Each fails when it runs past the send limit; the connection is then cut.
    [[nodiscard]] boost::asio::awaitable<Result<void>> send_text(std::string text);
    [[nodiscard]] boost::asio::awaitable<Result<void>> send_pong(std::string payload);
    // A close frame without code or reason.
    [[nodiscard]] boost::asio::awaitable<Result<void>> send_close();

private:
    using Stream = boost::beast::websocket::stream<ChannelLayer>;
    // Shared with the reader and the control queue, which may finish after the owner let go.
    // Everything in it is touched on the connection's strand only.
    struct State {
        State(std::unique_ptr<TlsConnection> connection, WsLimits connection_limits);
        std::unique_ptr<TlsConnection> tls;
        Stream ws;
        WsEventChannel events;
        WsLimits limits;
        bool alive = true;
        // The server's close frame is in `control`: the end of the read says nothing more.
        bool closed_by_peer = false;
        // Control frames seen inside a read, waiting for room in `events`.
        std::deque<WsEvent> control;
        bool pumping = false;
        bool pong_waiting = false;
        // The send under way, by number, and the timer of its limit.
        boost::asio::steady_timer send_timer;
        std::uint64_t sends = 0;
        bool send_timed_out = false;
    };

    WebSocketConnection(std::unique_ptr<TlsConnection> tls, WsLimits limits);
    void start_reader();
    // Runs `send` under the send limit.
    template <class Send>
    [[nodiscard]] boost::asio::awaitable<Result<void>> limited(Send send);

    std::shared_ptr<State> state_;
};

}  // namespace tessaline::net
