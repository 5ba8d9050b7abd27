#pragma once

// The classroom broadcast receiver's state: connection status, the messages waiting for the
// broadcast page and the acknowledgements waiting to be sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.hpp"
#include "base/result.hpp"

namespace tessaline {
class App;
}

namespace tessaline::broadcast {

inline constexpr std::size_t inbox_limit = 32;
inline constexpr std::size_t pcm_limit = 5;
inline constexpr std::size_t outbox_limit = 64;

inline constexpr const char* status_event = "broadcast-status";
inline constexpr const char* incoming_event = "broadcast-incoming";
inline constexpr const char* waiting_detail = "激活后自动连接广播";

struct BroadcastStatus {
    std::string phase;
    std::string detail;
    bool operator==(const BroadcastStatus&) const = default;
};

struct BroadcastCredentials {
    std::string session;
    std::string codeId;
    std::string deviceId;
    std::string deviceName;
    bool operator==(const BroadcastCredentials&) const = default;
};

// A message as it waits for the page: the text the drain writes for it (compact, object members
// in key order) and the kind its "type" names. A tree of a large message can cost twenty times
// its text or more, so only the text waits.
struct QueuedMessage {
    enum class Kind { other, text, live, live_ended, pcm };
    Kind kind = Kind::other;
    std::string text;
    bool operator==(const QueuedMessage&) const = default;
};

// A message's text and kind as it would wait, stamps aside.
[[nodiscard]] QueuedMessage queued_message(const nlohmann::json& message);

struct ServiceState {
    std::string phase = "waiting";
    std::string detail = waiting_detail;
    // Oldest first.
    std::deque<QueuedMessage> inbox;
    std::deque<nlohmann::json> outbox;
};

class Service {
public:
    // Guards phase, detail, inbox and outbox; never held with the Shared lock.
    Guarded<ServiceState> state;
    // Only reconnect_broadcast increments it; a change ends the running attempt.
    std::atomic<std::uint64_t> generation{0};
    // A show of the broadcast window, and a wake-up of its page, posted to the main thread and
    // not run yet: however many messages come meanwhile, one of each waits. The page takes
    // the whole queue on every wake-up.
    std::atomic<bool> show_posted{false};
    std::atomic<bool> wake_posted{false};
    // A refresh of the panel's standing answer of the status, posted and not run yet.
    std::atomic<bool> status_posted{false};
};

// How long a page's bridge answers a poll from what native code last told it before it asks
// native code again all the same: a safety net only, since native code withdraws or replaces
// the answer itself whenever it changes. The drain's is 2 s (eight of the broadcast page's
// 250 ms cycles); the status's must exceed the panel's 3 s poll to spare any round trip.
inline constexpr std::chrono::milliseconds drain_refresh{2'000};
inline constexpr std::chrono::milliseconds status_refresh{15'000};
static_assert(status_refresh > std::chrono::seconds(3), "longer than the panel's poll");
inline constexpr const char* drain_command = "broadcast_drain";
inline constexpr const char* connection_command = "broadcast_connection";

[[nodiscard]] std::string serialize_broadcast_status(const BroadcastStatus& status);

void set_broadcast_status(App& app, const std::string& phase, const std::string& detail);
// Also lets the panel's bridge answer the next polls with the status read (main thread).
[[nodiscard]] Result<BroadcastStatus> broadcast_connection(App& app);
// The waiting messages as a JSON array text, oldest first. Also lets the broadcast page's bridge
// answer the next drains with an empty list until a message is queued (main thread).
[[nodiscard]] Result<std::string> broadcast_drain(App& app);
void broadcast_ack(App& app, const std::string& id, const std::string& status);
void reconnect_broadcast(App& app);
void deliver_broadcast_message(App& app, nlohmann::json message);
// A binary frame of the channel as the message {"bytes":[…],"type":"pcm"}.
void deliver_pcm_chunk(App& app, std::string_view bytes);
[[nodiscard]] std::optional<BroadcastCredentials> broadcast_credentials(App& app);

void keep_only_live_ended(std::deque<QueuedMessage>& inbox);
void purge_live_audio(std::deque<QueuedMessage>& inbox);
[[nodiscard]] std::size_t count_queued_pcm(const std::deque<QueuedMessage>& inbox);
[[nodiscard]] std::optional<std::size_t> find_first_queued_pcm(const std::deque<QueuedMessage>& inbox);

// What a text frame of the channel held.
enum class TextFrame {
    invalid,  // not one JSON value, or nested deeper than json::max_depth
    ready,    // {"type":"ready"}: left to the connection task
    message,  // "text", "live" or "live-ended": delivered to the page
    ignored,  // any other value
};
[[nodiscard]] TextFrame read_text_frame(App& app, std::string_view payload);

}  // namespace tessaline::broadcast
