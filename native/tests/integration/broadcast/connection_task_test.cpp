/*
 * Runs the task that keeps the broadcast channel open against a simulated service on localhost and
 * checks it from both ends. The fake shell's log gives the status events and the app's state gives
 * the queues, while the simulator gives the requests and frames it received. A case usually sets
 * the simulator's options or handlers, signs in, starts the task and then polls, because the task
 * runs on while the test looks. What the first attempt should meet has to be set before the start.
 * The logs grow for as long as one client and simulator live, so counts in a case are totals since
 * they were made.
 */
#include "broadcast/connection_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "broadcast/service.hpp"
#include "service/api.hpp"
#include "simulator/simulator.hpp"
#include "simulator/test_authority.hpp"
#include "simulator/trusted_authority.hpp"
#include "support/eventually.hpp"
#include "support/fakes.hpp"
#include "support/service_client.hpp"
#include "support/sandbox.hpp"
#include "window_labels.hpp"

namespace tessaline::broadcast {

// GoogleTest finds this by argument-dependent lookup, which does not look into the unnamed
// namespace below. It makes a failed comparison show the phase and the detail.
void PrintTo(const BroadcastStatus& s, std::ostream* os) { *os << s.phase << " / " << s.detail; }

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::FrameKind;
using Clock = std::chrono::steady_clock;

using test::code_id;
using test::device_id;
// Compared byte for byte with what the client sends, so the spacing matters here.
constexpr const char* heartbeat = R"({"type":"ping"})";
constexpr const char* ready = R"({"type":"ready"})";

const BroadcastStatus waiting{"waiting", "激活后自动连接广播"};
// This and the next status share a phase and differ only in the detail, so comparing phases alone
// would not tell a first attempt from an asked-for reconnection.
const BroadcastStatus connecting{"connecting", "正在连接课堂广播…"};
const BroadcastStatus reconnecting{"connecting", "正在重新连接…"};
using test::online;
BroadcastStatus failed(const std::string& text) { return {"error", text}; }

TESSALINE_TRUST_TEST_AUTHORITY();

// An application over the fake shell whose requests really go to the simulator.
struct ClassroomClient : test::ClientGround, test::ServiceClient {
    // The two addresses are separate so that a case can send requests to the simulator while the
    // client judges channel addresses by another base.
    ClassroomClient(const std::string& service_url, const std::string& base_url)
        : test::ServiceClient(shell, service_url, base_url) {}
};

// A quick rhythm for cases that are not about the clock; the limits stay as shipped.
Timings brisk() {
    // With five failure ticks left as they are, the wait after a failure becomes 5 × 20 ms = 100
    // ms. The heartbeat stays at 10 s, so a case that wants heartbeats must shorten it itself.
    Timings t;
    t.tick = 20ms;
    return t;
}

using test::eventually;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty text is found everywhere and the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Calls `beat` every `period` on a thread of its own until destroyed.
class Pulse {
public:
    // The first beat comes at once, not after a period. `beat` runs on the other thread, so
    // whatever it refers to must outlive this object and bear being used from there.
    Pulse(std::function<void()> beat, std::chrono::milliseconds period)
        : thread_([this, beat = std::move(beat), period] {
              while (!stop_.load()) {
                  beat();
                  std::this_thread::sleep_for(period);
              }
          }) {}
    // Waits for the thread, which may take one last beat and the rest of a sleep; after that no
    // beat can come.
    ~Pulse() {
        stop_.store(true);
        thread_.join();
    }
    // The thread holds `this`, so the object has to stay where it was built.
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

private:
    // Declared before the thread, because members are built in this order and the thread reads the
    // flag as soon as it runs.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One simulator and one client for each case, with helpers that read both. The helpers that assert
// return void, as GoogleTest's ASSERT macros require.
class BroadcastTaskTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_client(); }
    // The task stops before the simulator does.
    void TearDown() override {
        client_.reset();
        sim_.reset();
    }

    // A new simulator and a new client on it; `base_url` is the client's idea of the service.
    void fresh_client(std::optional<std::string> base_url = std::nullopt) {
        // The same order as in TearDown, since cases that walk a table call this again for each
        // row while the task of the row before may still be running.
        client_.reset();
        sim_.reset();
        sim_.emplace(sim::TrustedAuthority::get().issue().value());
        ASSERT_TRUE(sim_->start().ok());
        // The account that sign_in opens its session on; without it there would be no cookie to
        // sign in with.
        sim_->classroom().add_account({.code = "TS-AAAAAA-BBBBBB-CCCCCC-DDDDDD", .code_id = code_id});
        client_.emplace(sim_->base_url(), base_url.value_or(sim_->base_url()));
    }

    sim::Simulator& sim() { return *sim_; }

    App& app() { return client_->app; }

    // Puts the app in the state of an activated classroom without going through activation. The
    // session is opened at the simulator itself, so the cookie is one that its registration
    // accepts.
    void sign_in(const std::string& name = "教室 1") {
        const auto cookie = sim().classroom().open_session(code_id);
        ASSERT_TRUE(cookie);
        cookie_ = *cookie;
        // One hold over all the fields, so that a task already running cannot see a cookie without
        // its code or device.
        auto hold = app().shared.lock();
        hold->session = cookie_;
        hold->authenticated = true;
        hold->store.codeId = code_id;
        hold->store.deviceId = device_id;
        hold->store.deviceName = name;
    }

    // Signing in is left to the caller: started without it, the task only waits.
    void start(Timings timings = brisk()) { spawn_broadcast_task(app(), timings); }

    // The status events of the shell's log as values, oldest first. Other events are skipped, and
    // each status is also checked to have gone to the main window.
    [[nodiscard]] std::vector<BroadcastStatus> statuses() {
        std::vector<BroadcastStatus> out;
        for (const auto& e : client_->shell.events()) {
            if (e.name != status_event) continue;
            EXPECT_EQ(e.target, main_label);
            const auto payload = json::parse(e.payload);
            out.push_back({payload.at("phase").get<std::string>(), payload.at("detail").get<std::string>()});
        }
        return out;
    }
    // Counts over the whole log, so an earlier occurrence is included.
    [[nodiscard]] std::size_t count(const BroadcastStatus& status) {
        const auto all = statuses();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), status));
    }
    // Since the count is a total, waiting for a second connection means asking for `online` twice,
    // not once more after the first.
    [[nodiscard]] bool reaches(const BroadcastStatus& status, std::size_t times = 1,
                               std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return count(status) >= times; }, limit);
    }

    // A parsed copy taken under the lock. The queue is left as it is, unlike with broadcast_drain,
    // so a case may look as often as it likes.
    [[nodiscard]] std::deque<json> inbox() {
        std::deque<json> out;
        // Named: a hold made in the loop's head would be gone before the loop runs.
        const auto hold = app().broadcast.state.lock();
        for (const auto& m : hold->inbox) out.push_back(json::parse(m.text));
        return out;
    }
    // The temporary hold lasts to the end of the statement, so the copy is finished before the
    // lock is released.
    [[nodiscard]] std::deque<json> outbox() { return app().broadcast.state.lock()->outbox; }
    [[nodiscard]] bool inbox_has(const json& message) {
        const auto all = inbox();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    // Compares the path without its query, so a request for the channel is found whatever its
    // ticket is.
    [[nodiscard]] std::vector<sim::RecordedRequest> requests_to(const std::string& path) {
        std::vector<sim::RecordedRequest> out;
        for (auto& r : sim().requests()) {
            if (r.path == path) out.push_back(std::move(r));
        }
        return out;
    }
    // Frames of all connections since the simulator was made; `connection` in a frame tells them
    // apart.
    [[nodiscard]] std::vector<sim::ChannelFrame> sent(FrameKind kind) {
        std::vector<sim::ChannelFrame> out;
        for (auto& f : sim().channel().frames()) {
            if (f.kind == kind) out.push_back(std::move(f));
        }
        return out;
    }
    // Text frames the client sent besides its heartbeat.
    [[nodiscard]] std::vector<std::string> texts_sent() {
        std::vector<std::string> out;
        for (const auto& f : sent(FrameKind::text)) {
            if (f.payload != heartbeat) out.push_back(f.payload);
        }
        return out;
    }

    // Online on the simulator's channel with the given rhythm.
    void go_online(Timings timings = brisk()) {
        sign_in();
        start(timings);
        ASSERT_TRUE(reaches(online));
    }

    // Declared before the client, so that plain destruction too would end the client first.
    std::optional<sim::Simulator> sim_;
    std::optional<ClassroomClient> client_;
    // Kept so that a case can compare it with the Cookie header the service received.
    std::string cookie_;
};

// The other cases shorten these values or wait for less than they allow, so a changed default
// would mostly pass unseen there.
TEST(BroadcastTimings, DefaultsAreTheShippedRhythm) {
    const Timings t;
    EXPECT_EQ(t.tick, 1s);
    EXPECT_EQ(t.heartbeat, 10s);
    EXPECT_EQ(t.silence_before_ready, 15s);
    EXPECT_EQ(t.silence_after_ready, 45s);
    EXPECT_EQ(t.open_limit, 15s);
    EXPECT_EQ(t.send_limit, 5s);
    EXPECT_EQ(t.failure_ticks, 5);
}

TEST_F(BroadcastTaskTest, SignedOutItWaitsEveryTickAndStaysOffTheNetwork) {
    start();
    // Four equal statuses show that the event is sent again at each tick and not only when the
    // status changes.
    ASSERT_TRUE(reaches(waiting, 4));
    for (const auto& s : statuses()) EXPECT_EQ(s, waiting);
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_EQ(sim().connections(), 0u);
}

TEST_F(BroadcastTaskTest, AnAttemptResetsTheQueuesAndRegistersTheClassroom) {
    {
        // Five messages of which only the two live-ended ones may stay, in their order and with
        // their extra fields. The notice, the audio and the message without a type must go, and so
        // must the waiting acknowledgement.
        auto hold = app().broadcast.state.lock();
        hold->inbox = {queued_message({{"type", "text"}, {"id", "old"}}), queued_message({{"type", "live-ended"}}),
                       queued_message({{"bytes", json::array()}, {"type", "pcm"}}), queued_message({{"note", "untyped"}}),
                       queued_message({{"type", "live-ended"}, {"from", "service"}})};
        hold->outbox = {json{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"status", "displayed"}, {"type", "ack"}}};
    }
    // The opening hangs, so nothing after the registration changes the queues.
    sim().channel().set_options({.upgrade = sim::Upgrade::stall});
    sign_in();
    start();
    // The upgrade request comes after the registration, so once it is logged the registration is
    // complete and the queues have been reset.
    ASSERT_TRUE(eventually([&] { return !requests_to("/api/socket").empty(); }));

    ASSERT_FALSE(statuses().empty());
    EXPECT_EQ(statuses().front(), connecting);
    EXPECT_EQ(inbox(), (std::deque<json>{json{{"type", "live-ended"}}, json{{"type", "live-ended"}, {"from", "service"}}}));
    EXPECT_TRUE(outbox().empty());

    const auto registrations = requests_to("/api/connect");
    ASSERT_EQ(registrations.size(), 1u);
    const auto& r = registrations.front();
    EXPECT_EQ(r.method, "POST");
    // Compared as text, so the order of the keys is part of the check.
    EXPECT_EQ(r.body, R"({"deviceId":"6f1c2a9e-3b7d-4e0f-8a51-2d9c4b7e1f30","name":"教室 1","role":"receiver"})");
    EXPECT_EQ(r.header("Cookie"), cookie_);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto kept = sim().classroom().registrations();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front().code_id, code_id);
    EXPECT_EQ(kept.front().device_id, device_id);
    EXPECT_EQ(kept.front().name, "教室 1");
}

TEST_F(BroadcastTaskTest, EveryReadyFrameSetsOnlineAgainAtTheShippedRhythm) {
    // The shipped tick of one second, so this also covers a connection that is not hurried by the
    // test.
    go_online(Timings{});
    EXPECT_EQ(statuses(), (std::vector<BroadcastStatus>{connecting, online}));
    ASSERT_EQ(sim().channel().send_text(ready), 1u);
    // The task was online already; the second event shows that it reports each ready frame and not
    // just the change.
    ASSERT_TRUE(reaches(online, 2));
    // "ready" is for the task, not for the page.
    EXPECT_TRUE(inbox().empty());
}

TEST_F(BroadcastTaskTest, ARefusedRegistrationIsShownAndTriedAgain) {
    const struct {
        std::string name;
        std::optional<sim::Answer> answer;  // none: the service's own answer to a stale cookie
        std::string detail;
    } cases[] = {
        {.name = "the service's error text",
         .answer = sim::Answer::json(500, {{"error", "教室已满"}}),
         .detail = "无法登记教室：教室已满"},
        {.name = "an answer without a text", .answer = sim::Answer::text(503, "busy"), .detail = "无法登记教室：服务器请求失败"},
        {.name = "a session the service no longer knows", .answer = std::nullopt, .detail = "无法登记教室：登录已失效，请重新激活"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_client();
        if (c.answer) sim().set_answer("/api/connect", *c.answer);
        sign_in();
        // Ended after signing in, so the client holds a cookie that was good once and the
        // simulator's own refusal is what comes back.
        if (!c.answer) sim().classroom().end_sessions();
        start();
        // The second request is sent after the second `connecting`, so by now the first three
        // statuses are in the log. There may be more, which is why only the first three are
        // compared.
        ASSERT_TRUE(eventually([&] { return requests_to("/api/connect").size() >= 2; }));
        const auto seen = statuses();
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ((std::vector<BroadcastStatus>(seen.begin(), seen.begin() + 3)),
                  (std::vector<BroadcastStatus>{connecting, failed(c.detail), connecting}));
        EXPECT_TRUE(inbox_has(json{{"type", "live-ended"}}));
        // A refused registration must stop the attempt before the channel is opened.
        EXPECT_TRUE(requests_to("/api/socket").empty());
    }
}

// Scheme, host, port and path must match the service's, and no user name or password may be there.
// The query is free and must arrive byte for byte, so the accepted rows also compare the upgrade's
// target.
TEST_F(BroadcastTaskTest, TheChannelAddressMustBeTheServicesOwn) {
    const struct {
        std::string name;
        std::optional<json> url;  // "{port}", "{other-port}" and "{ticket}" are filled in
        std::optional<std::string> target;  // accepted: the upgrade's target; none: refused
    } cases[] = {
        {.name = "the service's address",
         .url = "wss://localhost:{port}/api/socket?ticket={ticket}",
         .target = "/api/socket?ticket={ticket}"},
        {.name = "a query of any form reaches the service unchanged",
         .url = "wss://localhost:{port}/api/socket?ticket={ticket}&note='it''s'&sum=1+1&pct=%7e&raw=~",
         .target = "/api/socket?ticket={ticket}&note='it''s'&sum=1+1&pct=%7e&raw=~"},
        {.name = "a fragment stays with the client",
         .url = "wss://localhost:{port}/api/socket?ticket={ticket}#part",
         .target = "/api/socket?ticket={ticket}"},
        {.name = "the host in capitals",
         .url = "wss://LOCALHOST:{port}/api/socket?ticket={ticket}",
         .target = "/api/socket?ticket={ticket}"},
        {.name = "another port", .url = "wss://localhost:{other-port}/api/socket?ticket={ticket}", .target = std::nullopt},
        {.name = "the default port, not the service's", .url = "wss://localhost/api/socket?ticket={ticket}", .target = std::nullopt},
        {.name = "scheme ws", .url = "ws://localhost:{port}/api/socket?ticket={ticket}", .target = std::nullopt},
        {.name = "scheme https", .url = "https://localhost:{port}/api/socket?ticket={ticket}", .target = std::nullopt},
        {.name = "a slash after the path", .url = "wss://localhost:{port}/api/socket/?ticket={ticket}", .target = std::nullopt},
        {.name = "another path", .url = "wss://localhost:{port}/api/sockets?ticket={ticket}", .target = std::nullopt},
        {.name = "a user name", .url = "wss://reader@localhost:{port}/api/socket?ticket={ticket}", .target = std::nullopt},
        {.name = "a password", .url = "wss://:secret@localhost:{port}/api/socket?ticket={ticket}", .target = std::nullopt},
        {.name = "another host", .url = "wss://127.0.0.1:{port}/api/socket?ticket={ticket}", .target = std::nullopt},
        {.name = "not a URL", .url = "localhost:{port}/api/socket", .target = std::nullopt},
        {.name = "not a string", .url = json(5), .target = std::nullopt},
        {.name = "no url at all", .url = std::nullopt, .target = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_client();
        // The service's own registration, so that its ticket opens the channel, under the case's address.
        struct Issued {
            std::mutex mutex;
            std::string ticket;
        };
        // Shared with the handler, which stays in the simulator until the next row replaces it and
        // so outlives this pass of the loop. The mutex is there because the handler writes the
        // ticket while the simulator serves a request.
        const auto issued = std::make_shared<Issued>();
        // The other port is 8443 unless the simulator happens to have that one, and then 8444, so
        // it differs in either case.
        const auto fill = [port = std::to_string(sim().port()), other_port = std::to_string(sim().port() == 8443 ? 8444 : 8443)](
                              std::string text, const std::string& ticket) {
            // "{port}" does not occur inside "{other-port}", as the brace comes directly before
            // the name, so this step leaves the other placeholder whole.
            text = replace_all(std::move(text), "{port}", port);
            text = replace_all(std::move(text), "{other-port}", other_port);
            return replace_all(std::move(text), "{ticket}", ticket);
        };
        // Lets the classroom answer as usual, which issues a valid ticket, and then swaps the
        // address for the row's own. An accepted row can therefore really get online.
        sim().set_handler("/api/connect", [&service = sim(), issued, fill, url = c.url](const sim::RecordedRequest& request) {
            const auto model = json::parse(service.classroom().answer(request).body);
            const auto address = model.at("url").get<std::string>();
            // Seven is the length of "ticket=". The ticket is taken to the end of the address, so
            // it must be the last part of the query.
            const auto ticket = address.substr(address.find("ticket=") + 7);
            {
                const std::lock_guard lock(issued->mutex);
                issued->ticket = ticket;
            }
            json answer = json::object();
            // A text has its placeholders filled, the number 5 goes out as it is, and without a
            // value the answer is an empty object.
            if (url) answer["url"] = url->is_string() ? json(fill(url->get<std::string>(), ticket)) : *url;
            return sim::Answer::json(200, answer);
        });
        sign_in();
        start();
        if (c.target) {
            ASSERT_TRUE(reaches(online));
            const auto upgrades = requests_to("/api/socket");
            ASSERT_EQ(upgrades.size(), 1u);
            const auto& upgrade = upgrades.front();
            {
                const std::lock_guard lock(issued->mutex);
                // The ticket of the registration just answered, so this shows both that the query
                // is unchanged and that a fragment was left out.
                EXPECT_EQ(upgrade.target, fill(*c.target, issued->ticket));
            }
            // Only the handshake itself: no cookie, no Origin, no User-Agent, nothing of ours.
            EXPECT_EQ(upgrade.count("Cookie"), 0u);
            EXPECT_EQ(upgrade.count("Origin"), 0u);
            EXPECT_EQ(upgrade.count("User-Agent"), 0u);
            static constexpr std::array<const char*, 5> handshake{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                                                 "Sec-WebSocket-Version"};
            // Header names are compared without regard to case, as HTTP has it. A header outside
            // the list fails with its name and value shown.
            for (const auto& header : upgrade.headers) {
                EXPECT_TRUE(std::any_of(handshake.begin(), handshake.end(),
                                        [&](const char* name) { return boost::beast::iequals(header.name, name); }))
                    << header.name << ": " << header.value;
            }
            // Holds for the row with the host in capitals too: the name arrives in lower case.
            EXPECT_EQ(upgrade.server_name, "localhost");
        } else {
            ASSERT_TRUE(reaches(failed("广播连接地址无效")));
            // The address is judged after the registration, so `connecting` has been shown by
            // then, but nothing may have asked for the channel.
            EXPECT_EQ(statuses().front(), connecting);
            EXPECT_TRUE(requests_to("/api/socket").empty());
            EXPECT_EQ(count(online), 0u);
        }
    }
}

// A service whose base URL names no port keeps its channel on 443: such an address passes
// and is opened (nothing of ours listens there), where another port does not pass.
TEST_F(BroadcastTaskTest, WithoutAPortInTheBaseUrlTheChannelIsOn443) {
    const struct {
        std::string url;
        std::string detail;
    } cases[] = {
        {.url = "wss://localhost:443/api/socket?ticket=t", .detail = "无法建立广播连接，请检查网络或防火墙"},
        {.url = "wss://localhost/api/socket?ticket=t", .detail = "无法建立广播连接，请检查网络或防火墙"},
        {.url = "wss://localhost:{port}/api/socket?ticket=t", .detail = "广播连接地址无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Requests still go to the simulator; only the base that channel addresses are measured
        // against has no port.
        fresh_client("https://localhost");
        sim().set_answer("/api/connect",
                        sim::Answer::json(200, {{"url", replace_all(c.url, "{port}", std::to_string(sim().port()))}}));
        sign_in();
        start();
        // The detail tells how far the attempt got: a failure to connect means the address passed,
        // an invalid address means it was never tried.
        ASSERT_TRUE(reaches(failed(c.detail)));
    }
}

TEST_F(BroadcastTaskTest, AnOpeningThatHangsEndsAtTheLimit) {
    sim().channel().set_options({.upgrade = sim::Upgrade::stall});
    Timings t = brisk();
    // Room for the TCP and TLS handshakes before the stalled upgrade, also on a slow machine.
    t.open_limit = 1s;
    sign_in();
    // Taken before the start, so that the measured time covers the whole opening and cannot come
    // out shorter than the limit.
    const auto began = Clock::now();
    start(t);
    ASSERT_TRUE(reaches(failed("广播连接超时，请检查网络")));
    EXPECT_GE(Clock::now() - began, t.open_limit);
    // The next attempt begins only after the wait of five ticks, so a single upgrade has been
    // asked for at this point.
    EXPECT_EQ(requests_to("/api/socket").size(), 1u);
    EXPECT_TRUE(inbox_has(json{{"type", "live-ended"}}));
}

TEST_F(BroadcastTaskTest, ARefusedUpgradeIsAFailureToConnect) {
    sim().channel().set_options({.upgrade = sim::Upgrade::refuse});
    sign_in();
    start();
    // The same text as for a port where nobody listens: the page is not told that a service was
    // there and refused.
    ASSERT_TRUE(reaches(failed("无法建立广播连接，请检查网络或防火墙")));
    EXPECT_EQ(count(online), 0u);
}

TEST_F(BroadcastTaskTest, SilenceBeforeReadyEndsTheConnectionAtTheShortLimit) {
    // Neither ready nor answers to heartbeats, so nothing at all arrives that could count as a
    // sign of life.
    sim().channel().set_options({.send_ready = false, .answer_heartbeats = false});
    Timings t = brisk();
    // At 100 ms several heartbeats fit into the 400 ms of silence, which shows that sending does
    // not put off the limit.
    t.heartbeat = 100ms;
    t.silence_before_ready = 400ms;
    // As long as `reaches` waits by default, so a task that applied the wrong limit could not pass
    // by being slow.
    t.silence_after_ready = 10s;
    sign_in();
    const auto began = Clock::now();
    start(t);
    ASSERT_TRUE(reaches(failed("广播连接无响应，正在重试")));
    EXPECT_GE(Clock::now() - began, t.silence_before_ready);
    EXPECT_EQ(count(online), 0u);
    // Heartbeats went out meanwhile, each exactly this text (the simulator may log the last one
    // only after the failure shows, on a loaded machine).
    EXPECT_TRUE(eventually([&] { return sent(FrameKind::text).size() >= 3; }));
    for (const auto& f : sent(FrameKind::text)) EXPECT_EQ(f.payload, heartbeat);
}

TEST_F(BroadcastTaskTest, SilenceAfterReadyIsAllowedTheLongLimit) {
    sim().channel().set_options({.answer_heartbeats = false});
    Timings t = brisk();
    // Shorter than the other limit on purpose: if it still applied after ready, the connection
    // would end well before the 800 ms checked below.
    t.silence_before_ready = 200ms;
    t.silence_after_ready = 800ms;
    sign_in();
    const auto began = Clock::now();
    start(t);
    ASSERT_TRUE(reaches(online));
    ASSERT_TRUE(reaches(failed("广播连接无响应，正在重试")));
    EXPECT_GE(Clock::now() - began, t.silence_after_ready);
}

TEST_F(BroadcastTaskTest, PingsFromTheServiceAreAnsweredButAreNoSignOfLife) {
    sim().channel().set_options({.send_ready = false, .answer_heartbeats = false});
    Timings t = brisk();
    t.silence_before_ready = 400ms;
    sign_in();
    const auto began = Clock::now();
    start(t);
    // Sixteen pings fit into the 400 ms. If they counted as life the failure would never show and
    // the wait below would run out. Declared in the body, the pulse ends before the fixture takes
    // the simulator away.
    Pulse pings([&] { (void)sim().channel().send_ping("beat"); }, 25ms);
    ASSERT_TRUE(reaches(failed("广播连接无响应，正在重试")));
    EXPECT_GE(Clock::now() - began, t.silence_before_ready);
    const auto pongs = sent(FrameKind::pong);
    ASSERT_FALSE(pongs.empty());
    for (const auto& f : pongs) EXPECT_EQ(f.payload, "beat");
}

// Any text or binary frame puts off the silence limit, even one the task then drops. Each row
// sends its frames faster than the limit, checks that nothing fails, stops them and checks that
// the failure comes after all.
TEST_F(BroadcastTaskTest, IgnoredFramesStillKeepTheConnectionAlive) {
    const struct {
        std::string name;
        std::function<void(sim::BroadcastChannel&)> beat;
    } cases[] = {
        {.name = "the JSON number 5", .beat = [](sim::BroadcastChannel& c) { c.send_text("5"); }},
        {.name = "an unknown type", .beat = [](sim::BroadcastChannel& c) { c.send_text(R"({"type":"quiz","id":"q"})"); }},
        {.name = "an object without a type", .beat = [](sim::BroadcastChannel& c) { c.send_text(R"({"text":"hi"})"); }},
        {.name = "a binary frame of 6,401 bytes", .beat = [](sim::BroadcastChannel& c) { c.send_binary(std::string(6401, '\x7f')); }},
        {.name = "the service's answer to the heartbeat", .beat = nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_client();
        // The row without a beat of its own uses the simulator's answers to the heartbeat as its
        // frames; in the others these are off, so that only the row's frames can keep the
        // connection alive.
        sim().channel().set_options({.send_ready = false, .answer_heartbeats = c.beat == nullptr});
        Timings t = brisk();
        t.heartbeat = 40ms;
        t.silence_before_ready = 300ms;
        sign_in();
        start(t);
        // A beat sent before the channel is open would reach nobody, and the silence would run
        // from the opening on.
        ASSERT_TRUE(eventually([&] { return sim().channel().open_connections() == 1; }));
        {
            std::optional<Pulse> pulse;
            if (c.beat) pulse.emplace([&] { c.beat(sim().channel()); }, 30ms);
            // Three times the silence limit without a failure…
            std::this_thread::sleep_for(3 * t.silence_before_ready);
            for (const auto& s : statuses()) EXPECT_NE(s.phase, "error");
            // Ends the last row's frames; in the other rows the pulse ends with this block.
            if (!c.beat) sim().channel().set_options({.send_ready = false, .answer_heartbeats = false});
        }
        // …until the frames stop.
        ASSERT_TRUE(reaches(failed("广播连接无响应，正在重试")));
        EXPECT_EQ(count(online), 0u);
        // None of them reached the page: only the end of the attempt did.
        for (const auto& m : inbox()) EXPECT_EQ(m, json({{"type", "live-ended"}}));
    }
}

TEST_F(BroadcastTaskTest, TextThatIsNotJsonEndsTheConnection) {
    go_online();
    // The frame is valid UTF-8, so it is the JSON reading alone that refuses it.
    ASSERT_EQ(sim().channel().send_text("下课了 everyone"), 1u);
    ASSERT_TRUE(reaches(failed("广播消息格式无效")));
    EXPECT_TRUE(inbox_has(json{{"type", "live-ended"}}));
}

TEST_F(BroadcastTaskTest, NoticesAndAudioReachThePage) {
    go_online();
    std::string chunk(max_pcm_frame, '\0');
    // Seven and 256 share no factor, so 256 bytes in a row hold every value. Bytes from 128 on
    // matter most: i = 19 gives 133, which would come out as -123 if it were passed on signed.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 % 256);
    const std::string notice_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto& channel = sim().channel();
    channel.send_text(R"({"type":"text","id":")" + notice_id + R"(","text":"下课","display":true,"ttlMs":5000})");
    // One byte over the limit: this frame must leave no trace, while the full one and the empty
    // one after it both arrive.
    channel.send_binary(std::string(max_pcm_frame + 1, '\x01'));
    channel.send_binary(chunk);
    channel.send_binary("");
    channel.send_text(R"({"type":"live","id":"l-1"})");
    channel.send_text(R"({"type":"text","id":"last"})");
    // Frames are taken in order, so once the last notice is in the inbox the ones before it have
    // been taken or dropped. Messages without an id, such as audio, read as an empty one here.
    ASSERT_TRUE(eventually([&] {
        const auto all = inbox();
        return !all.empty() && all.back().value("id", "") == "last";
    }));

    const auto all = inbox();
    std::vector<std::string> types;
    for (const auto& m : all) types.push_back(m.at("type").get<std::string>());
    EXPECT_EQ(types, (std::vector<std::string>{"text", "pcm", "pcm", "live", "text"}));
    EXPECT_EQ(all[0].at("text"), "下课");
    // Only the kind of value is checked, since the time itself depends on the clock.
    EXPECT_TRUE(all[0].at("expires").is_number_integer());
    json bytes = json::array();
    // Through unsigned, since a plain char may be signed and the page gets numbers from 0 to 255.
    for (const char b : chunk) bytes.push_back(static_cast<unsigned char>(b));
    EXPECT_EQ(all[1], (json{{"bytes", bytes}, {"type", "pcm"}}));
    EXPECT_EQ(all[2], (json{{"bytes", json::array()}, {"type", "pcm"}}));
    EXPECT_TRUE(all[3].at("until").is_number_integer());

    // The notice with a UUID was acknowledged as received at a tick.
    ASSERT_TRUE(eventually([&] { return !texts_sent().empty(); }));
    // Exactly one: the ids "l-1" and "last" are no UUIDs, so nothing is acknowledged for them.
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{R"({"id":")" + notice_id + R"(","status":"received","type":"ack"})"}));
    EXPECT_EQ(statuses().back(), online);
}

TEST_F(BroadcastTaskTest, APingIsAnsweredWithAPongOfItsPayload) {
    go_online();
    ASSERT_EQ(sim().channel().send_ping("are-you-there"), 1u);
    // The payload must come back unchanged, and answering must not disturb the status.
    ASSERT_TRUE(eventually([&] { return !sent(FrameKind::pong).empty(); }));
    for (const auto& f : sent(FrameKind::pong)) EXPECT_EQ(f.payload, "are-you-there");
    EXPECT_EQ(statuses().back(), online);
}

TEST_F(BroadcastTaskTest, TheServiceEndingTheChannelIsRetriedAfterTheWait) {
    const struct {
        std::string name;
        std::function<std::size_t(sim::BroadcastChannel&)> end;
    } cases[] = {
        {.name = "a close frame", .end = [](sim::BroadcastChannel& c) { return c.close(); }},
        {.name = "the connection cut", .end = [](sim::BroadcastChannel& c) { return c.drop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_client();
        go_online();
        {
            // Put in once the client is online, because the start of an attempt would have removed
            // both messages.
            auto hold = app().broadcast.state.lock();
            hold->inbox.push_back(queued_message({{"type", "live"}, {"id", "l-1"}}));
            hold->inbox.push_back(queued_message({{"type", "text"}, {"id", "n-1"}}));
        }
        ASSERT_EQ(c.end(sim().channel()), 1u);
        ASSERT_TRUE(reaches(failed("广播连接已关闭，正在重试")));
        // The page hears that live audio ended; the notice waits for it.
        EXPECT_TRUE(inbox_has(json{{"type", "live-ended"}}));
        EXPECT_FALSE(inbox_has(json{{"type", "live"}, {"id", "l-1"}}));
        // The second `online` follows the retry, so the totals below count the first connection
        // and the new one.
        ASSERT_TRUE(reaches(online, 2));
        EXPECT_EQ(sim().channel().opened(), 2u);
        EXPECT_EQ(requests_to("/api/connect").size(), 2u);
    }
}

TEST_F(BroadcastTaskTest, ReconnectingWhileOnlineClosesAndRegistersAgainAtOnce) {
    go_online();
    reconnect_broadcast(app());
    ASSERT_TRUE(reaches(online, 2));
    // The whole log: no error and no failure wait stand between the request and the new attempt.
    EXPECT_EQ(statuses(), (std::vector<BroadcastStatus>{connecting, online, reconnecting, connecting, online}));
    const auto closes = sent(FrameKind::close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes.front().connection, 1u);
    // An empty payload means a close frame without a status code.
    EXPECT_EQ(closes.front().payload, "");
    EXPECT_EQ(sim().classroom().registrations().size(), 2u);
    // The page may have been playing live audio, so it is told of the end here as after a failure.
    EXPECT_TRUE(inbox_has(json{{"type", "live-ended"}}));
}

TEST_F(BroadcastTaskTest, AcknowledgementsGoOutOneFrameEachInTheOrderQueued) {
    Timings t = brisk();
    // A longer tick makes it likely that both acknowledgements wait for the same one; they must
    // still go out as two frames.
    t.tick = 200ms;
    go_online(t);
    broadcast_ack(app(), "{0F8FAD5B-D9CB-469F-A165-70867728950E}", "displayed");
    broadcast_ack(app(), "7c9e6679742540de944be07fc1f90ae7", "speaking");
    ASSERT_TRUE(eventually([&] { return texts_sent().size() >= 2; }));
    // The ids come back in the form they were given, one with braces and capitals and one without
    // hyphens. Both forms are accepted as UUIDs.
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{
                                R"({"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","status":"displayed","type":"ack"})",
                                R"({"id":"7c9e6679742540de944be07fc1f90ae7","status":"speaking","type":"ack"})"}));
    EXPECT_TRUE(outbox().empty());
}

TEST_F(BroadcastTaskTest, ChangedCredentialsRestartTheConnection) {
    const struct {
        std::string name;
        std::function<void(SharedState&)> change;
        BroadcastStatus then;
        std::size_t registrations;
        std::string name_registered;
    } cases[] = {
        {.name = "signed out",
         .change = [](SharedState& s) { s.authenticated = false; },
         .then = waiting,
         .registrations = 1,
         .name_registered = "教室 1"},
        {.name = "the cookie gone",
         .change = [](SharedState& s) { s.session.clear(); },
         .then = waiting,
         .registrations = 1,
         .name_registered = "教室 1"},
        {.name = "a new classroom name",
         .change = [](SharedState& s) { s.store.deviceName = "化学实验室"; },
         .then = online,
         .registrations = 2,
         .name_registered = "化学实验室"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_client();
        go_online();
        // The last row waits for `online`, which the log holds already, so only statuses after
        // this point may count.
        const auto before = statuses().size();
        // The hold is a temporary, released at the end of the statement; the task needs the lock
        // to see the change.
        c.change(*app().shared.lock());
        ASSERT_TRUE(eventually([&] {
            const auto all = statuses();
            return std::find(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), c.then) != all.end();
        }));
        const auto closes = sent(FrameKind::close);
        // The old channel is closed properly in each row, also where no new one follows.
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes.front().connection, 1u);
        EXPECT_TRUE(inbox_has(json{{"type", "live-ended"}}));
        // A change of credentials is no failure, so the page must not see one.
        for (const auto& s : statuses()) EXPECT_NE(s.phase, "error");
        const auto registrations = sim().classroom().registrations();
        // Signing out leaves it at the first registration, while a new name has to be registered
        // again.
        ASSERT_EQ(registrations.size(), c.registrations);
        EXPECT_EQ(registrations.back().name, c.name_registered);
    }
}

TEST_F(BroadcastTaskTest, AChangeDuringTheRegistrationIsSeenAfterIt) {
    const struct {
        std::string name;
        std::function<void(App&)> change;
        std::size_t upgrades;  // a new name stops the attempt before it opens; a reconnection after
        std::string name_registered;
    } cases[] = {
        {.name = "a new classroom name",
         .change = [](App& a) { a.shared.lock()->store.deviceName = "化学实验室"; },
         .upgrades = 1,
         .name_registered = "化学实验室"},
        {.name = "a reconnection", .change = [](App& a) { reconnect_broadcast(a); }, .upgrades = 2, .name_registered = "教室 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_client();
        // The first registration is answered late, time enough for the change.
        const auto asked = std::make_shared<std::atomic<int>>(0);
        sim().set_handler("/api/connect", [&service = sim(), asked](const sim::RecordedRequest& request) {
            auto answer = service.classroom().answer(request);
            // fetch_add gives the count before adding, so only the first answer is delayed. The
            // classroom has taken the old name by then.
            if (asked->fetch_add(1) == 0) answer.delay = 300ms;
            return answer;
        });
        sign_in();
        start();
        // The count rises before the delayed answer goes out, which leaves up to 300 ms in which
        // the change falls into the registration.
        ASSERT_TRUE(eventually([&] { return asked->load() == 1; }));
        c.change(app());
        // Both parts are needed: the second registration alone may be logged before the client is
        // online on its channel.
        ASSERT_TRUE(eventually([&] { return requests_to("/api/connect").size() == 2 && count(online) == 1; }));
        // With a new name the first attempt ends before its upgrade. A reconnection is noticed
        // only after the channel has been opened, so there are two upgrades.
        EXPECT_EQ(requests_to("/api/socket").size(), c.upgrades);
        EXPECT_EQ(json::parse(requests_to("/api/connect").back().body).at("name"), c.name_registered);
        for (const auto& s : statuses()) EXPECT_NE(s.phase, "error");
        // Each channel opened but the last is closed with a frame: none for the new name, one for
        // the reconnection.
        EXPECT_EQ(sent(FrameKind::close).size(), c.upgrades - 1);
    }
}

TEST_F(BroadcastTaskTest, AChangeCutsTheWaitAfterAFailureShort) {
    const struct {
        std::string name;
        std::function<void(App&)> change;
        BroadcastStatus then;
    } cases[] = {
        {.name = "a reconnection", .change = [](App& a) { reconnect_broadcast(a); }, .then = connecting},
        {.name = "a new classroom name",
         .change = [](App& a) { a.shared.lock()->store.deviceName = "化学实验室"; },
         .then = connecting},
        {.name = "signed out", .change = [](App& a) { a.shared.lock()->authenticated = false; }, .then = waiting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_client();
        sim().set_answer("/api/connect", sim::Answer::json(500, {{"error", "维护中"}}));
        Timings t = brisk();
        t.failure_ticks = 3000;  // a minute, unless cut short
        sign_in();
        start(t);
        ASSERT_TRUE(reaches(failed("无法登记教室：维护中")));
        c.change(app());
        // `connecting` was shown by the first attempt already, so it must come a second time;
        // `waiting` is new. Five seconds are far below the minute's wait, so only a wait cut short
        // can pass.
        ASSERT_TRUE(reaches(c.then, c.then == connecting ? 2 : 1, 5s));
    }
}

TEST_F(BroadcastTaskTest, ATextFrameThatIsNotUtf8IsAnInvalidMessage) {
    go_online();
    // Not UTF-8, so not JSON either.
    ASSERT_EQ(sim().channel().send_text("\xff\xfe"), 1u);
    ASSERT_TRUE(reaches(failed("广播消息格式无效")));
    // The bad frame costs just the one connection: the task retries and gets online again.
    ASSERT_TRUE(reaches(online, 2));
}

TEST_F(BroadcastTaskTest, NoFrameIsLostWhenTicksAndFramesMeet) {
    Timings t = brisk();
    // Makes a tick fall due about as often as frames arrive, so that the two meet many times in
    // the 40 × 30 = 1200 frames.
    t.tick = 1ms;
    go_online(t);
    // Bursts below the inbox's cap, taken by the page as it would.
    constexpr int rounds = 40;
    constexpr int burst = 30;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> expected;
        for (int i = 0; i < burst; ++i) {
            // The round is part of the id, so a message left over from an earlier round shows up
            // in the comparison.
            expected.push_back("n-" + std::to_string(round) + "-" + std::to_string(i));
            sim().channel().send_text(json{{"type", "text"}, {"id", expected.back()}}.dump());
        }
        std::vector<std::string> ids;
        (void)eventually(
            [&] {
                // Each drain empties the queue and may catch only part of a burst, so the ids add
                // up over the polls.
                for (const auto& m : json::parse(*broadcast_drain(app()))) ids.push_back(m.value("id", ""));
                // At least, not exactly: a notice delivered twice ends the wait and then fails the
                // comparison below instead of running into the limit.
                return ids.size() >= expected.size();
            },
            5s);
        // Comparing the whole list catches lost, doubled and reordered notices alike, also when
        // the wait ran out.
        ASSERT_EQ(ids, expected);
    }
}

}  // namespace
}  // namespace tessaline::broadcast
