/*
 * Holds the broadcast channel open through an endless loop of passes on one strand. Each pass
 * takes the current credentials, registers over the API, opens the WebSocket and lets
 * Channel::run() serve ticks and frames until an outcome ends it: Restart goes straight to the
 * next pass, Failure shows its text and rests first. Incoming frames go to the service functions,
 * while acknowledgements wait in the outbox, under the broadcast state's lock, for the next tick.
 * The generation read at the start of a pass tells a running attempt that a reconnect was asked
 * for.
 */
#include "broadcast/connection_task.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "base/json_writer.hpp"
#include "base/report.hpp"
#include "base/runtime.hpp"
#include "broadcast/service.hpp"
#include "net/web_address.hpp"
#include "net/websocket_client.hpp"
#include "service/api.hpp"
#include "net/use_tuple.hpp"

namespace tessaline::broadcast {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using net::use_tuple;

constexpr const char* invalid_message = "广播消息格式无效";

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

// False after a sign-out too, when there are no credentials to compare. The generation catches a
// reconnect asked for while the credentials stay the same.
bool unchanged(App& app, const BroadcastCredentials& credentials, std::uint64_t generation) {
    const auto now = broadcast_credentials(app);
    return now && *now == credentials && app.broadcast.generation.load() == generation;
}

// One open channel: its clock, its frames, its heartbeat and acknowledgements.
class Channel {
public:
    Channel(App& app, const Timings& t, std::unique_ptr<net::WebSocketConnection> connection)
        : app_(app), t_(t), connection_(std::move(connection)) {}

    // Ticks and frames until the attempt ends. Either may wake the task; a frame that arrives
    // together with a tick is served as well, never dropped.
    asio::awaitable<AttemptOutcome> run(const BroadcastCredentials& credentials, std::uint64_t generation) {
        asio::steady_timer ticker(co_await asio::this_coro::executor);
        // The first tick is due at once, so run() checks the credentials and sends waiting
        // acknowledgements without a second's delay.
        auto next_tick = Clock::now();
        while (true) {
            // Set to the planned time again on each round, so a stream of frames cannot push the
            // tick back.
            ticker.expires_at(next_tick);
            // wait_for_one cancels the slower operation but still waits for both to complete. Each
            // then has its own error code, and both can have succeeded.
            auto [order, receive_ec, event, tick_ec] =
                co_await asio::experimental::make_parallel_group(connection_->events().async_receive(asio::deferred),
                                                                 ticker.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            const bool framed = !receive_ec;
            const bool ticked = !tick_ec;

            // Comes before the frame is handled, so that nothing received for an earlier sign-in
            // is delivered. With a tick each second, a change is noticed even on a silent channel.
            if (!unchanged(app_, credentials, generation)) {
                (void)co_await connection_->send_close();
                co_return Restart{};
            }

            // The channel itself failed (it is closed only when the connection goes).
            if (receive_ec && receive_ec != asio::experimental::error::channel_cancelled) {
                // A cancelled receive only means that the tick came first, so it does not lead
                // here.
                co_return Failure{"广播连接已关闭，正在重试"};
            }
            // order lists the operations as they finished; index 0 is the receive, 1 the timer.
            const bool frame_first = order[0] == 0;
            if (framed && frame_first) {
                if (auto end = co_await on_frame(std::move(event))) co_return std::move(*end);
            }
            if (ticked) {
                // Counted from the planned time and not from now, so ticks do not drift. After a
                // stall the missed ones follow one another without a wait.
                next_tick += t_.tick;
                if (auto end = co_await on_tick()) co_return std::move(*end);
            }
            if (framed && !frame_first) {
                if (auto end = co_await on_frame(std::move(event))) co_return std::move(*end);
            }
        }
    }

private:
    // An empty result means the channel goes on; a value ends the attempt.
    asio::awaitable<std::optional<AttemptOutcome>> on_tick() {
        const auto now = Clock::now();
        // By default the limit is 15 s until the service has sent ready, and 45 s from then on.
        if (now - last_received_ > (ready_seen_ ? t_.silence_after_ready : t_.silence_before_ready)) {
            co_return Failure{"广播连接无响应，正在重试"};
        }
        if (now - last_ping_ >= t_.heartbeat) {
            if (!co_await connection_->send_text(R"({"type":"ping"})")) co_return Failure{"广播连接中断"};
            last_ping_ = Clock::now();
        }
        std::deque<nlohmann::json> acks;
        {
            // The acknowledgements are swapped out so that the lock is free again before the first
            // co_await. If a send fails, the rest are lost with the attempt, and pass() clears the
            // outbox before the next one anyway.
            auto hold = app_.broadcast.state.lock();
            if (!hold.poisoned()) acks.swap(hold->outbox);
        }
        for (const auto& ack : acks) {
            if (!co_await connection_->send_text(json::write_tree(ack))) co_return Failure{"发送回执失败"};
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<AttemptOutcome>> on_frame(net::WsEvent event) {
        switch (event.kind) {
            case net::WsEvent::Kind::text: {
                last_received_ = Clock::now();
                // This call also queues a broadcast message for the page. Message and ignored
                // frames need nothing more here.
                const TextFrame frame = read_text_frame(app_, event.payload);
                if (frame == TextFrame::invalid) co_return Failure{invalid_message};
                if (frame == TextFrame::ready) {
                    ready_seen_ = true;
                    set_broadcast_status(app_, "online", "教室已在线，可接收广播");
                }
                break;
            }
            // Not UTF-8, so not JSON either; the transport has ended the connection.
            case net::WsEvent::Kind::unreadable_text:
                co_return Failure{invalid_message};
            case net::WsEvent::Kind::binary: {
                last_received_ = Clock::now();
                // A longer chunk is not played, but it has already counted as a sign of life.
                if (event.payload.size() <= max_pcm_frame) deliver_pcm_chunk(app_, event.payload);
                break;
            }
            case net::WsEvent::Kind::ping:
                // The pong carries the ping's payload back, as the WebSocket protocol requires.
                if (!co_await connection_->send_pong(event.payload)) co_return Failure{"连接中断"};
                break;
            case net::WsEvent::Kind::dropped:
            case net::WsEvent::Kind::pong:
                last_received_ = Clock::now();
                break;
            case net::WsEvent::Kind::close:
            case net::WsEvent::Kind::end:
                co_return Failure{"广播连接已关闭，正在重试"};
            case net::WsEvent::Kind::error:
                co_return Failure{"广播网络中断，正在重试"};
        }
        co_return std::nullopt;
    }

    App& app_;
    // Refers to the copy in broadcast_task()'s coroutine frame, which outlives the channel.
    const Timings& t_;
    std::unique_ptr<net::WebSocketConnection> connection_;
    // Both clocks start with the channel, so silence is measured from its opening and the first
    // ping goes out one heartbeat later.
    Clock::time_point last_received_ = Clock::now();
    Clock::time_point last_ping_ = Clock::now();
    bool ready_seen_ = false;
};

// Registration, then the channel until it ends.
asio::awaitable<AttemptOutcome> attempt(App& app, const Timings& t, const BroadcastCredentials& credentials,
                                        std::uint64_t generation) {
    // 1. Register the classroom as a receiver.
    nlohmann::json body = nlohmann::json::object();
    body["deviceId"] = credentials.deviceId;
    body["name"] = credentials.deviceName;
    body["role"] = "receiver";
    service::ApiRequest request{service::Method::post, "/api/connect", credentials.session, std::move(body)};
    const auto registered = co_await app.api.request(std::move(request));
    if (const auto* error = std::get_if<service::ApiError>(&registered)) {
        co_return Failure{"无法登记教室：" + error->message};
    }
    const auto url = std::get<service::ApiResponse>(registered).json.string_member("url");
    // The address comes from the service's answer, so it is checked against the base address
    // before use. A missing one fails the same way.
    if (!url || !net::check_socket_url(*url, app.base_url)) co_return Failure{"广播连接地址无效"};
    // The registration may have taken a while, and the user may have signed out or changed since.
    // The generation is left to run(), which checks it on its first wake.
    const auto fresh = broadcast_credentials(app);
    if (!fresh || *fresh != credentials) co_return Restart{};

    // 2. Open the channel at the address exactly as sent.
    auto opened = co_await net::WebSocketConnection::open(
        *url, {.open = t.open_limit, .send = t.send_limit, .message = max_channel_message});
    if (const auto* error = std::get_if<net::WsOpenError>(&opened)) {
        if (error->timed_out) co_return Failure{"广播连接超时，请检查网络"};
        co_return Failure{"无法建立广播连接，请检查网络或防火墙"};
    }

    // 3. Ticks and frames, whichever comes first.
    Channel channel(app, t, std::move(std::get<std::unique_ptr<net::WebSocketConnection>>(opened)));
    // Awaited here, not handed on, because run() works on the channel in this frame.
    co_return co_await channel.run(credentials, generation);
}

// One pass of the task: the wait for credentials, or an attempt and what follows it.
asio::awaitable<void> pass(App& app, const Timings& t) {
    // 1. Credentials, once a second while there are none.
    const auto credentials = broadcast_credentials(app);
    if (!credentials) {
        set_broadcast_status(app, "waiting", waiting_detail);
        co_await sleep_for(t.tick);
        co_return;
    }

    // 2. A new attempt.
    const std::uint64_t generation = app.broadcast.generation.load();
    {
        // Clears what the previous channel left behind. Queued live-ended messages stay, so the
        // page still learns that the audio stopped.
        auto hold = app.broadcast.state.lock();
        if (!hold.poisoned()) {
            keep_only_live_ended(hold->inbox);
            hold->outbox.clear();
        }
    }
    set_broadcast_status(app, "connecting", "正在连接课堂广播…");

    // Whatever fails inside the attempt (memory, for one) ends it as a broken channel would.
    AttemptOutcome outcome = Failure{"广播网络中断，正在重试"};
    try {
        // If attempt() throws, nothing is assigned and the Failure set above stands.
        outcome = co_await attempt(app, t, *credentials, generation);
    } catch (...) {
        report_current_exception("a broadcast channel attempt");
    }

    // 3. Every end stops live audio in the page.
    deliver_broadcast_message(app, nlohmann::json{{"type", "live-ended"}});
    // No error is shown and no rest taken: the next pass reads the new credentials and generation.
    if (std::holds_alternative<Restart>(outcome)) co_return;

    set_broadcast_status(app, "error", std::get<Failure>(outcome).text);
    // Five ticks of one second by default. The check before each sleep lets a new sign-in or
    // reconnect end the rest within about a tick.
    for (int i = 0; i < t.failure_ticks; ++i) {
        if (!unchanged(app, *credentials, generation)) break;
        co_await sleep_for(t.tick);
    }
}

// Timings is taken by value, so the copy lives in the coroutine frame for the passes to refer to.
asio::awaitable<void> broadcast_task(App& app, Timings t, bool resumed) {
    // After a failure that reached this far, a tick's rest before the next pass.
    if (resumed) co_await sleep_for(t.tick);
    while (true) {
        bool failed = false;
        try {
            co_await pass(app, t);
        } catch (...) {
            report_current_exception("the broadcast task");
            failed = true;
        }
        // Sleeps here because co_await is not allowed inside a catch handler.
        if (failed) co_await sleep_for(t.tick);
    }
}

void spawn(App& app, Timings timings, bool resumed) {
    // A strand: the channel's reader and the task never run at the same time. Should anything
    // still end the task, it starts again.
    asio::co_spawn(asio::make_strand(app.runtime.context()), broadcast_task(app, timings, resumed),
                   [&app, timings](const std::exception_ptr& failure) {
                       if (!failure) return;
                       report_exception("the broadcast task's end", failure);
                       // The new task gets a strand of its own and, being marked as resumed, waits
                       // a tick first, so a failure that keeps coming back does not spin.
                       spawn(app, timings, true);
                   });
}

}  // namespace

void spawn_broadcast_task(App& app, Timings timings) { spawn(app, timings, false); }

}  // namespace tessaline::broadcast
