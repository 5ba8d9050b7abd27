#pragma once

// A WebSocket client over TLS opened from an address text alone: no cookie, no Origin, no
// header of its own (not even a User-Agent). One reader runs beside the owner; frames arrive
// as events on a channel so that the owner can wait for a frame or a timer, whichever first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/result.hpp"
#include "net/https_client.hpp"

namespace tessaline::net {

struct WsEvent {
    enum class Kind { text, binary, ping, pong, close, end, error };
    Kind kind = Kind::end;
    std::string payload;  // the frame's bytes, or the error's text
};

using WsEventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WsEvent)>;

struct WsOpenError {
    bool timed_out = false;
    std::string text;
};

class WebSocketConnection {
public:
    // TLS, host-name verification and the upgrade, all within `limit`. Must run on a strand;
    // the reader and every send then share it.
    [[nodiscard]] static boost::asio::awaitable<std::variant<std::unique_ptr<WebSocketConnection>, WsOpenError>> open(
        std::string address, std::chrono::steady_clock::duration limit);

    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Frames, in the order received; nothing follows close, end or error.
    [[nodiscard]] WsEventChannel& events() { return state_->events; }

    [[nodiscard]] boost::asio::awaitable<Result<void>> send_text(std::string text);
    [[nodiscard]] boost::asio::awaitable<Result<void>> send_pong(std::string payload);
    // A close frame without code or reason.
    [[nodiscard]] boost::asio::awaitable<Result<void>> send_close();

private:
    using Stream = boost::beast::websocket::stream<TlsStream&>;
    // Shared with the reader, which may finish after the owner let go.
    struct State {
        explicit State(std::unique_ptr<TlsConnection> connection);
        std::unique_ptr<TlsConnection> tls;
        Stream ws;
        WsEventChannel events;
        bool alive = true;
    };

    explicit WebSocketConnection(std::unique_ptr<TlsConnection> tls);
    void start_reader();

    std::shared_ptr<State> state_;
};

}  // namespace tessaline::net
