#include "simulator/channel.hpp"

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "simulator/channel_session.hpp"

namespace tessaline::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t outbox_capacity = 1024;

struct Outgoing {
    FrameKind kind = FrameKind::text;
    std::string payload;
    bool cut = false;
};

using Outbox = asio::experimental::concurrent_channel<void(error_code, Outgoing)>;

bool is_heartbeat(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    return json.is_object() && json.contains("type") && json["type"] == "ping";
}

}  // namespace

// One open connection. Its reader and its writer run on the simulator's thread; only the
// writer writes, so one write is in flight at a time.
struct ChannelConnection {
    ChannelConnection(TlsServerStream stream, std::size_t connection_id)
        : ws(std::move(stream)), outbox(ws.get_executor(), outbox_capacity), id(connection_id) {}

    websocket::stream<TlsServerStream> ws;
    Outbox outbox;
    std::size_t id;
};

struct BroadcastChannel::State {
    void record(std::size_t connection, FrameKind kind, std::string payload) {
        const std::lock_guard lock(mutex);
        frames.push_back({.connection = connection, .kind = kind, .payload = std::move(payload), .at = std::chrono::steady_clock::now()});
    }

    // Guards everything below.
    mutable std::mutex mutex;
    ChannelOptions options;
    // Not owners: a connection lives as long as its reader.
    std::map<std::size_t, std::weak_ptr<ChannelConnection>> open;
    std::vector<ChannelFrame> frames;
    std::size_t opened = 0;
};

BroadcastChannel::BroadcastChannel() : state_(std::make_unique<State>()) {}

BroadcastChannel::~BroadcastChannel() = default;

void BroadcastChannel::set_options(ChannelOptions options) {
    const std::lock_guard lock(state_->mutex);
    state_->options = options;
}

ChannelOptions BroadcastChannel::options() const {
    const std::lock_guard lock(state_->mutex);
    return state_->options;
}

std::size_t BroadcastChannel::send_text(std::string text) { return send(FrameKind::text, std::move(text), false); }

std::size_t BroadcastChannel::send_binary(std::string bytes) { return send(FrameKind::binary, std::move(bytes), false); }

std::size_t BroadcastChannel::send_ping(std::string payload) { return send(FrameKind::ping, std::move(payload), false); }

std::size_t BroadcastChannel::close() { return send(FrameKind::close, {}, false); }

std::size_t BroadcastChannel::drop() { return send(FrameKind::close, {}, true); }

std::size_t BroadcastChannel::open_connections() const {
    const std::lock_guard lock(state_->mutex);
    return state_->open.size();
}

std::size_t BroadcastChannel::opened() const {
    const std::lock_guard lock(state_->mutex);
    return state_->opened;
}

std::vector<ChannelFrame> BroadcastChannel::frames() const {
    const std::lock_guard lock(state_->mutex);
    return state_->frames;
}

void BroadcastChannel::clear_frames() {
    const std::lock_guard lock(state_->mutex);
    state_->frames.clear();
}

std::size_t BroadcastChannel::send(FrameKind kind, std::string payload, bool cut) {
    std::vector<std::shared_ptr<ChannelConnection>> targets;
    {
        const std::lock_guard lock(state_->mutex);
        for (const auto& [id, weak] : state_->open) {
            if (auto connection = weak.lock()) targets.push_back(std::move(connection));
        }
    }
    std::size_t reached = 0;
    for (const auto& connection : targets) {
        reached += connection->outbox.try_send(error_code{}, Outgoing{.kind = kind, .payload = payload, .cut = cut}) ? 1 : 0;
    }
    return reached;
}

namespace {

asio::awaitable<void> write_frames(std::shared_ptr<ChannelConnection> connection) {
    auto& ws = connection->ws;
    while (true) {
        auto [receive_ec, out] = co_await connection->outbox.async_receive(use_tuple);
        if (receive_ec) co_return;
        error_code ec;
        switch (out.kind) {
            case FrameKind::text:
            case FrameKind::binary: {
                ws.text(out.kind == FrameKind::text);
                std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(out.payload), use_tuple);
                break;
            }
            case FrameKind::ping:
                std::tie(ec) = co_await ws.async_ping(websocket::ping_data(out.payload.substr(0, 125)), use_tuple);
                break;
            case FrameKind::pong:
                std::tie(ec) = co_await ws.async_pong(websocket::ping_data(out.payload.substr(0, 125)), use_tuple);
                break;
            case FrameKind::close:
                if (out.cut) {
                    auto& socket = beast::get_lowest_layer(ws).socket();
                    socket.shutdown(asio::socket_base::shutdown_both, ec);
                    socket.close(ec);
                    co_return;
                }
                std::tie(ec) = co_await ws.async_close(websocket::close_reason{}, use_tuple);
                break;
        }
        if (ec) co_return;
    }
}

}  // namespace

asio::awaitable<void> serve_channel(BroadcastChannel& channel, TlsServerStream stream,
                                    const beast::http::request<beast::http::string_body>& upgrade) {
    auto& state = channel.state();
    std::size_t id = 0;
    {
        const std::lock_guard lock(state.mutex);
        id = ++state.opened;
    }
    auto connection = std::make_shared<ChannelConnection>(std::move(stream), id);
    auto& ws = connection->ws;

    // 1. The opening: the WebSocket keeps its own time limits; no pings of the server's own.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = std::chrono::seconds(30), .idle_timeout = websocket::stream_base::none(), .keep_alive_pings = false});
    ws.control_callback([&state, id](websocket::frame_type kind, beast::string_view payload) {
        const auto frame = kind == websocket::frame_type::ping ? FrameKind::ping
                           : kind == websocket::frame_type::pong ? FrameKind::pong
                                                                 : FrameKind::close;
        state.record(id, frame, std::string(payload));
    });
    auto [accept_ec] = co_await ws.async_accept(upgrade, use_tuple);
    if (accept_ec) co_return;
    {
        const std::lock_guard lock(state.mutex);
        state.open[id] = connection;
    }
    asio::co_spawn(ws.get_executor(), write_frames(connection), asio::detached);
    if (channel.options().send_ready) (void)connection->outbox.try_send(error_code{}, Outgoing{.kind = FrameKind::text, .payload = R"({"type":"ready"})"});

    // 2. Every frame the client sends, until it closes or goes.
    beast::flat_buffer buffer;
    while (true) {
        auto [read_ec, read] = co_await ws.async_read(buffer, use_tuple);
        (void)read;
        if (read_ec) break;
        auto payload = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        const bool text = ws.got_text();
        const bool heartbeat = text && is_heartbeat(payload);
        state.record(id, text ? FrameKind::text : FrameKind::binary, std::move(payload));
        if (heartbeat && channel.options().answer_heartbeats) {
            (void)connection->outbox.try_send(error_code{}, Outgoing{.kind = FrameKind::text, .payload = R"({"type":"pong"})"});
        }
    }

    // 3. Gone: the writer ends with its outbox.
    {
        const std::lock_guard lock(state.mutex);
        state.open.erase(id);
    }
    connection->outbox.close();
}

}  // namespace tessaline::sim
