#pragma once

// A WebSocket client over TLS opened from an address text alone: no cookie, no Origin, no
// header of its own (not even a User-Agent). One reader runs beside the owner; frames arrive
// as events on a channel so that the owner can wait for a frame or a timer, whichever first.
// Memory stays bounded whatever the server sends: messages over a limit are read and dropped,
// control frames wait in a queue of their own, and no send can wait for ever.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/result.hpp"
#include "net/https_client.hpp"

namespace tessaline::net {

struct WsEvent {
    // dropped: a text or binary message over the limit, read to its end and not kept.
    enum class Kind { text, binary, dropped, ping, pong, close, end, error };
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
    using Stream = boost::beast::websocket::stream<TlsStream&>;
    // Shared with the reader and the control queue, which may finish after the owner let go.
    // Everything in it is touched on the connection's strand only.
    struct State {
        State(std::unique_ptr<TlsConnection> connection, WsLimits connection_limits);
        std::unique_ptr<TlsConnection> tls;
        Stream ws;
        WsEventChannel events;
        WsLimits limits;
        bool alive = true;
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
