#pragma once

// The broadcast channel: the WebSocket at "/api/socket" that a registered classroom opens with
// the ticket that "/api/connect" handed out. Tests push frames to every open connection and
// read what the clients sent. Safe to use from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::sim {

enum class FrameKind { text, binary, ping, pong, close };

// A frame a client sent.
struct ChannelFrame {
    // 1, 2, … in the order the connections opened.
    std::size_t connection = 0;
    FrameKind kind = FrameKind::text;
    std::string payload{};
    std::chrono::steady_clock::time_point at{};
};

// What the channel does with an upgrade request that carries a registered ticket.
enum class Upgrade {
    accept,
    refuse,  // 403
    stall,   // no answer at all, until the client leaves
};

struct ChannelOptions {
    Upgrade upgrade = Upgrade::accept;
    // {"type":"ready"} as soon as a connection opens.
    bool send_ready = true;
    // A text {"type":"ping"} is answered with the text {"type":"pong"}.
    bool answer_heartbeats = true;
    // False: a connection opened from now on reads nothing after its "ready", so the client's
    // writes back up once the buffers between them are full.
    bool keep_reading = true;
};

class BroadcastChannel {
public:
    BroadcastChannel();
    ~BroadcastChannel();
    BroadcastChannel(const BroadcastChannel&) = delete;
    BroadcastChannel& operator=(const BroadcastChannel&) = delete;

    void set_options(ChannelOptions options);
    [[nodiscard]] ChannelOptions options() const;

    // To every open connection, in the order called; each gives how many connections it reached.
    std::size_t send_text(std::string text);
    std::size_t send_binary(std::string bytes);
    // A ping control frame (payload at most 125 bytes).
    std::size_t send_ping(std::string payload);
    // The same frame `count` times, back to back, without the outbox's limit on waiting frames.
    std::size_t send_repeated(FrameKind kind, std::string payload, std::size_t count);
    // One unfragmented text or binary frame: `prefix`, `fill_count` bytes `fill`, `suffix`. Its
    // bytes are never held whole, so a frame of hundreds of megabytes costs the simulator little.
    std::size_t send_large(FrameKind kind, std::string prefix, char fill, std::size_t fill_count, std::string suffix = {});
    // Bytes as they are, straight onto the connection: frames the WebSocket writer would never
    // make (a forbidden close code, reserved bits, a mask from the server, a long ping).
    std::size_t send_raw(std::string bytes);
    // A close frame without code or reason.
    std::size_t close();
    // The TCP connection cut without a close frame.
    std::size_t drop();

    [[nodiscard]] std::size_t open_connections() const;
    // Connections opened so far (closed ones included).
    [[nodiscard]] std::size_t opened() const;
    [[nodiscard]] std::vector<ChannelFrame> frames() const;
    void clear_frames();

    // The server's side, for the simulator itself (channel_session.hpp).
    struct State;
    [[nodiscard]] State& state() { return *state_; }
    // One frame (or a run of the same frame) waiting for a connection's writer.
    struct Outgoing;

private:
    std::size_t send(Outgoing out);

    std::unique_ptr<State> state_;
};

}  // namespace tessaline::sim
