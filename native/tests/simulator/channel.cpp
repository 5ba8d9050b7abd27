/*
 * Serves WebSocket connections and lets other threads push frames to the open ones while it
 * records what the clients send. The public send calls build an Outgoing for send(), which queues
 * a copy in the outbox of each open connection. serve_channel() performs the handshake, registers
 * the connection, spawns write_frames() to drain the outbox and then reads until the connection
 * ends. Options, recorded frames and the map of open connections sit in State behind one mutex. A
 * connection is registered once its handshake has succeeded and removed before its outbox closes.
 */
#include "simulator/channel.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "simulator/channel_session.hpp"
#include "net/use_tuple.hpp"

namespace tessaline::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

using net::use_tuple;
// Counted in entries, not bytes, for each connection; a run from send_repeated() takes one entry
// however long it is.
constexpr std::size_t outbox_capacity = 1024;

// One fill block of a large frame, repeated as often as needed.
constexpr std::size_t fill_block = 64u << 10;

// With exceptions off, malformed text parses to a discarded value, which is no object, so it is
// simply no heartbeat. {"type":"ping","n":1} counts, ["ping"] does not.
bool is_heartbeat(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    return json.is_object() && json.contains("type") && json["type"] == "ping";
}

}  // namespace

struct BroadcastChannel::Outgoing {
    FrameKind kind = FrameKind::text;
    std::string payload{};
    bool cut = false;
    // `payload` is written as it is, outside the WebSocket's framing.
    bool raw = false;
    // Written this many times.
    std::size_t count = 1;
    // A large frame: `payload` first, then `fill_count` bytes `fill`, then `suffix`.
    std::size_t fill_count = 0;
    char fill = 0;
    std::string suffix{};
};

namespace {
using Outbox = asio::experimental::concurrent_channel<void(error_code, BroadcastChannel::Outgoing)>;
}  // namespace

// One open connection. Its reader and its writer run on the simulator's thread; only the
// writer writes, so one write is in flight at a time.
struct ChannelConnection {
    // Members are initialised in declaration order, so `ws` has to stay first: the outbox and the
    // timer take their executor from it. The timer expires at the farthest time point, so in
    // practice a wait on it ends by cancellation.
    ChannelConnection(TlsServerStream stream, std::size_t connection_id)
        : ws(std::move(stream)),
          outbox(ws.get_executor(), outbox_capacity),
          writer_done(ws.get_executor(), asio::steady_timer::time_point::max()),
          id(connection_id) {}

    websocket::stream<TlsServerStream> ws;
    Outbox outbox;
    // Cancelled when the writer ends: what a connection that does not read waits for.
    asio::steady_timer writer_done;
    std::size_t id;
};

struct BroadcastChannel::State {
    // The time is taken under the lock, so `at` never runs backwards along `frames`.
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

// Defaulted here and not in the header because unique_ptr needs the complete State to delete it.
BroadcastChannel::~BroadcastChannel() = default;

// Connections already open notice a change of `answer_heartbeats` alone, which serve_channel()
// reads again for each heartbeat; it copies `send_ready` and `keep_reading` once, at opening.
void BroadcastChannel::set_options(ChannelOptions options) {
    const std::lock_guard lock(state_->mutex);
    state_->options = options;
}

ChannelOptions BroadcastChannel::options() const {
    const std::lock_guard lock(state_->mutex);
    return state_->options;
}

std::size_t BroadcastChannel::send_text(std::string text) { return send({.kind = FrameKind::text, .payload = std::move(text)}); }

std::size_t BroadcastChannel::send_binary(std::string bytes) {
    return send({.kind = FrameKind::binary, .payload = std::move(bytes)});
}

std::size_t BroadcastChannel::send_ping(std::string payload) { return send({.kind = FrameKind::ping, .payload = std::move(payload)}); }

std::size_t BroadcastChannel::send_repeated(FrameKind kind, std::string payload, std::size_t count) {
    return send({.kind = kind, .payload = std::move(payload), .count = count});
}

std::size_t BroadcastChannel::send_large(FrameKind kind, std::string prefix, char fill, std::size_t fill_count, std::string suffix) {
    return send({.kind = kind, .payload = std::move(prefix), .fill_count = fill_count, .fill = fill, .suffix = std::move(suffix)});
}

std::size_t BroadcastChannel::send_raw(std::string bytes) {
    return send({.kind = FrameKind::binary, .payload = std::move(bytes), .raw = true});
}

std::size_t BroadcastChannel::close() { return send({.kind = FrameKind::close}); }

std::size_t BroadcastChannel::drop() { return send({.kind = FrameKind::close, .cut = true}); }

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

// The result counts outboxes that took the entry, not frames written. With three open connections,
// one of them with a full outbox, it is 2.
std::size_t BroadcastChannel::send(Outgoing out) {
    std::vector<std::shared_ptr<ChannelConnection>> targets;
    {
        const std::lock_guard lock(state_->mutex);
        for (const auto& [id, weak] : state_->open) {
            // The shared pointer keeps the connection alive after the mutex is released, even if
            // its reader ends meanwhile.
            if (auto connection = weak.lock()) targets.push_back(std::move(connection));
        }
    }
    std::size_t reached = 0;
    for (const auto& connection : targets) {
        // Each outbox needs its own copy of `out`; moving it would leave the later targets an
        // empty payload.
        reached += connection->outbox.try_send(error_code{}, out) ? 1 : 0;
    }
    return reached;
}

namespace {

// One frame made of the prefix, the fill repeated and the suffix, written without holding it.
asio::awaitable<error_code> write_large(websocket::stream<TlsServerStream>& ws, const BroadcastChannel::Outgoing& out) {
    // The pieces point into `block` and `out`, so both have to live until the write completes.
    const std::string block(std::min(out.fill_count, fill_block), out.fill);
    std::vector<asio::const_buffer> pieces{asio::buffer(out.payload)};
    // The same block is listed repeatedly: 150000 fill bytes give pieces of 65536, 65536 and
    // 18928. With a count of 0 the block is empty and the loop does not run.
    for (std::size_t left = out.fill_count; left > 0; left -= std::min(left, block.size())) {
        pieces.push_back(asio::buffer(block.data(), std::min(left, block.size())));
    }
    pieces.push_back(asio::buffer(out.suffix));
    ws.text(out.kind == FrameKind::text);
    // Otherwise the message could be split into several frames. The setting stays with the stream,
    // so it is switched back on below for ordinary writes.
    ws.auto_fragment(false);
    auto [ec, n] = co_await ws.async_write(pieces, use_tuple);
    (void)n;
    ws.auto_fragment(true);
    co_return ec;
}

// The outbox's sole consumer, so entries go out in queue order. Its shared pointer keeps the
// stream alive during a write even after the reader has returned. A failed write ends it, and
// entries still waiting are not sent.
asio::awaitable<void> write_frames(std::shared_ptr<ChannelConnection> connection) {
    // The destructor runs on every way out, early co_return included, and wakes serve_channel()
    // when that waits on `writer_done` instead of reading.
    struct Done {
        ~Done() { connection.writer_done.cancel(); }
        ChannelConnection& connection;
    } done{*connection};
    auto& ws = connection->ws;
    while (true) {
        auto [receive_ec, out] = co_await connection->outbox.async_receive(use_tuple);
        if (receive_ec) co_return;
        error_code ec;
        if (out.raw) {
            // The next layer is the TLS stream: the bytes are still encrypted but get no WebSocket
            // header. `kind` and `count` have no effect here.
            std::tie(ec, std::ignore) = co_await asio::async_write(ws.next_layer(), asio::buffer(out.payload), use_tuple);
            if (ec) co_return;
            continue;
        }
        // A failed write stops the run. A count of 0 writes nothing, though send() has counted the
        // connection as reached.
        for (std::size_t i = 0; i < out.count && !ec; ++i) {
        switch (out.kind) {
            case FrameKind::text:
            case FrameKind::binary: {
                if (out.fill_count > 0 || !out.suffix.empty()) {
                    ec = co_await write_large(ws, out);
                    break;
                }
                ws.text(out.kind == FrameKind::text);
                std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(out.payload), use_tuple);
                break;
            }
            case FrameKind::ping:
                // Control frames hold at most 125 bytes, so a 200-byte payload goes out as its
                // first 125.
                std::tie(ec) = co_await ws.async_ping(websocket::ping_data(out.payload.substr(0, 125)), use_tuple);
                break;
            case FrameKind::pong:
                std::tie(ec) = co_await ws.async_pong(websocket::ping_data(out.payload.substr(0, 125)), use_tuple);
                break;
            case FrameKind::close:
                if (out.cut) {
                    // Closing the lowest layer skips both the WebSocket close and the TLS
                    // shutdown. The reader's pending read then fails, and serve_channel() cleans
                    // up.
                    auto& socket = beast::get_lowest_layer(ws).socket();
                    socket.shutdown(asio::socket_base::shutdown_both, ec);
                    socket.close(ec);
                    co_return;
                }
                std::tie(ec) = co_await ws.async_close(websocket::close_reason{}, use_tuple);
                break;
        }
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
        // Taken before the handshake because the control callback below captures the id; a
        // handshake that fails has used up its number too.
        id = ++state.opened;
    }
    auto connection = std::make_shared<ChannelConnection>(std::move(stream), id);
    auto& ws = connection->ws;

    // 1. The opening: the WebSocket keeps its own time limits; no pings of the server's own.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = std::chrono::seconds(30), .idle_timeout = websocket::stream_base::none(), .keep_alive_pings = false});
    // Beast calls this from within a read, so with `keep_reading` off no control frame is
    // recorded. The payload view is valid just during the call, hence the copy.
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
    const auto options = channel.options();
    if (options.send_ready) {
        (void)connection->outbox.try_send(error_code{}, BroadcastChannel::Outgoing{.kind = FrameKind::text, .payload = R"({"type":"ready"})"});
    }

    // 2. Every frame the client sends, until it closes or goes; or nothing at all, until the
    //    connection ends.
    beast::flat_buffer buffer;
    // With nothing reading, the end shows only when the writer stops, after a failed write or a
    // drop().
    if (!options.keep_reading) (void)co_await connection->writer_done.async_wait(use_tuple);
    while (options.keep_reading) {
        auto [read_ec, read] = co_await ws.async_read(buffer, use_tuple);
        (void)read;
        if (read_ec) break;
        auto payload = beast::buffers_to_string(buffer.data());
        // async_read appends to the buffer; without this the next payload would begin with this
        // one.
        buffer.consume(buffer.size());
        const bool text = ws.got_text();
        // Has to come before record(), which takes the payload away.
        const bool heartbeat = text && is_heartbeat(payload);
        state.record(id, text ? FrameKind::text : FrameKind::binary, std::move(payload));
        if (heartbeat && channel.options().answer_heartbeats) {
            (void)connection->outbox.try_send(error_code{}, BroadcastChannel::Outgoing{.kind = FrameKind::text, .payload = R"({"type":"pong"})"});
        }
    }

    // 3. Gone: the writer ends with its outbox.
    {
        const std::lock_guard lock(state.mutex);
        // New sends no longer find the connection; a send() that already holds it is refused by
        // the closed outbox.
        state.open.erase(id);
    }
    connection->outbox.close();
}

}  // namespace tessaline::sim
