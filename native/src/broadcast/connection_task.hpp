#pragma once

// Keeps the classroom connected to the service's broadcast channel while the user is
// signed in: registration, one WebSocket, heartbeat, messages in, acknowledgements out.

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace tessaline {
class App;
}

namespace tessaline::broadcast {

struct Timings {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds heartbeat{10'000};
    std::chrono::milliseconds silence_before_ready{15'000};
    std::chrono::milliseconds silence_after_ready{45'000};
    std::chrono::milliseconds open_limit{15'000};
    // Each send on the channel (ping, acknowledgement, pong, close): a few hundred bytes that a
    // live connection takes at once; past this the service has stopped reading.
    std::chrono::milliseconds send_limit{5'000};
    // After a failure: this many ticks, cut short by a change of credentials or generation.
    int failure_ticks = 5;
};

inline constexpr std::size_t max_pcm_frame = 6400;
// The largest channel message the task takes: 160 times the largest audio chunk, far more than
// any notice needs. A larger one is read to its end and dropped, a sign of life like an audio
// frame too long to play.
inline constexpr std::size_t max_channel_message = 1u << 20;

// Runs for the life of the process on a strand of the runtime; no failure ends it.
void spawn_broadcast_task(App& app, Timings timings = {});

// One pass: what ended it.
struct Restart {};
struct Failure {
    std::string text;
};
using AttemptOutcome = std::variant<Restart, Failure>;

}  // namespace tessaline::broadcast
