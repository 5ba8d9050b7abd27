#include "broadcast/connection_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "broadcast/service.hpp"
#include "net/web_address.hpp"
#include "net/websocket_client.hpp"
#include "service/api.hpp"

namespace tessaline::broadcast {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

bool unchanged(App& app, const BroadcastCredentials& credentials, std::uint64_t generation) {
    const auto now = broadcast_credentials(app);
    return now && *now == credentials && app.broadcast.generation.load() == generation;
}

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
    const auto& answer = std::get<service::ApiResponse>(registered).json;
    const auto url = answer.is_object() ? answer.find("url") : answer.end();
    if (url == answer.end() || !url->is_string() || !net::check_socket_url(url->get<std::string>(), app.base_url)) {
        co_return Failure{"广播连接地址无效"};
    }
    const auto fresh = broadcast_credentials(app);
    if (!fresh || *fresh != credentials) co_return Restart{};

    // 2. Open the channel at the address exactly as sent.
    auto opened = co_await net::WebSocketConnection::open(url->get<std::string>(), t.open_limit);
    if (const auto* error = std::get_if<net::WsOpenError>(&opened)) {
        if (error->timed_out) co_return Failure{"广播连接超时，请检查网络"};
        co_return Failure{"无法建立广播连接，请检查网络或防火墙"};
    }
    auto connection = std::move(std::get<std::unique_ptr<net::WebSocketConnection>>(opened));

    // 3. Ticks and frames, whichever comes first.
    asio::steady_timer ticker(co_await asio::this_coro::executor);
    auto next_tick = Clock::now();
    auto last_received = Clock::now();
    auto last_ping = Clock::now();
    bool ready_seen = false;

    const auto restart_with_close = [&]() -> asio::awaitable<AttemptOutcome> {
        (void)co_await connection->send_close();
        co_return Restart{};
    };

    while (true) {
        ticker.expires_at(next_tick);
        auto woke = co_await (connection->events().async_receive(use_tuple) || ticker.async_wait(use_tuple));

        if (!unchanged(app, credentials, generation)) co_return co_await restart_with_close();

        if (woke.index() == 1) {
            next_tick += t.tick;
            const auto now = Clock::now();
            const auto silence = now - last_received;
            if (silence > (ready_seen ? t.silence_after_ready : t.silence_before_ready)) {
                co_return Failure{"广播连接无响应，正在重试"};
            }
            if (now - last_ping >= t.heartbeat) {
                if (!co_await connection->send_text(R"({"type":"ping"})")) co_return Failure{"广播连接中断"};
                last_ping = Clock::now();
            }
            std::deque<nlohmann::json> acks;
            {
                auto hold = app.broadcast.state.lock();
                if (!hold.poisoned()) acks.swap(hold->outbox);
            }
            for (const auto& ack : acks) {
                if (!co_await connection->send_text(write_json(ack))) co_return Failure{"发送回执失败"};
            }
            continue;
        }

        auto& [receive_ec, event] = std::get<0>(woke);
        if (receive_ec) co_return Failure{"广播连接已关闭，正在重试"};
        switch (event.kind) {
            case net::WsEvent::Kind::text: {
                last_received = Clock::now();
                auto message = nlohmann::json::parse(event.payload, nullptr, false);
                if (message.is_discarded()) co_return Failure{"广播消息格式无效"};
                const auto type = message.is_object() ? message.find("type") : message.end();
                if (type == message.end() || !type->is_string()) break;
                const auto& name = type->get_ref<const std::string&>();
                if (name == "ready") {
                    ready_seen = true;
                    set_broadcast_status(app, "online", "教室已在线，可接收广播");
                } else if (name == "text" || name == "live" || name == "live-ended") {
                    deliver_broadcast_message(app, std::move(message));
                }
                break;
            }
            case net::WsEvent::Kind::binary: {
                last_received = Clock::now();
                if (event.payload.size() <= max_pcm_frame) {
                    nlohmann::json bytes = nlohmann::json::array();
                    for (const char c : event.payload) bytes.push_back(static_cast<unsigned char>(c));
                    nlohmann::json pcm = nlohmann::json::object();
                    pcm["bytes"] = std::move(bytes);
                    pcm["type"] = "pcm";
                    deliver_broadcast_message(app, std::move(pcm));
                }
                break;
            }
            case net::WsEvent::Kind::ping:
                if (!co_await connection->send_pong(event.payload)) co_return Failure{"连接中断"};
                break;
            case net::WsEvent::Kind::pong:
                last_received = Clock::now();
                break;
            case net::WsEvent::Kind::close:
            case net::WsEvent::Kind::end:
                co_return Failure{"广播连接已关闭，正在重试"};
            case net::WsEvent::Kind::error:
                co_return Failure{"广播网络中断，正在重试"};
        }
    }
}

asio::awaitable<void> broadcast_task(App& app, Timings t) {
    while (true) {
        // 1. Credentials, once a second while there are none.
        const auto credentials = broadcast_credentials(app);
        if (!credentials) {
            set_broadcast_status(app, "waiting", waiting_detail);
            co_await sleep_for(t.tick);
            continue;
        }

        // 2. A new attempt.
        const std::uint64_t generation = app.broadcast.generation.load();
        {
            auto hold = app.broadcast.state.lock();
            if (!hold.poisoned()) {
                keep_only_live_ended(hold->inbox);
                hold->outbox.clear();
            }
        }
        set_broadcast_status(app, "connecting", "正在连接课堂广播…");

        const AttemptOutcome outcome = co_await attempt(app, t, *credentials, generation);

        // 3. Every end stops live audio in the page.
        deliver_broadcast_message(app, nlohmann::json{{"type", "live-ended"}});
        if (std::holds_alternative<Restart>(outcome)) continue;

        set_broadcast_status(app, "error", std::get<Failure>(outcome).text);
        for (int i = 0; i < t.failure_ticks; ++i) {
            if (!unchanged(app, *credentials, generation)) break;
            co_await sleep_for(t.tick);
        }
    }
}

}  // namespace

void spawn_broadcast_task(App& app, Timings timings) {
    // A strand: the channel's reader and the task never run at the same time.
    asio::co_spawn(asio::make_strand(app.runtime.context()), broadcast_task(app, timings), asio::detached);
}

}  // namespace tessaline::broadcast
