// The broadcast task against a channel that misbehaves as a broken, overloaded or hostile
// service would. Every case ends by checking that the task still works: the next notice is
// acknowledged.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "broadcast/connection_task.hpp"
#include "broadcast/service.hpp"
#include "service/api.hpp"
#include "simulator/simulator.hpp"
#include "simulator/trusted_authority.hpp"
#include "support/eventually.hpp"
#include "support/fakes.hpp"
#include "support/service_client.hpp"
#include "support/memory.hpp"

namespace tessaline::broadcast {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::FrameKind;
using test::mib;
using Clock = std::chrono::steady_clock;

using test::code_id;
using test::device_id;
constexpr const char* live_ended = R"({"type":"live-ended"})";

using test::online;

// Peak resident memory may grow by this much while the task takes what the service sends: the
// whole process, the in-process simulator included.
constexpr std::uint64_t memory_bound = 64 * mib;

// The fake shell, with posts to the main thread that can fail as an exhausted memory would.
class FlakyShell final : public shell::Shell {
public:
    explicit FlakyShell(shell::fake::FakeShell& inner) : inner_(inner) {}

    std::shared_ptr<shell::Window> get_window(std::string_view label) override { return inner_.get_window(label); }
    Result<std::shared_ptr<shell::Window>> build_window(shell::WindowOptions options) override {
        return inner_.build_window(std::move(options));
    }
    Result<void> emit(std::string_view event, const std::string& payload) override { return inner_.emit(event, payload); }
    Result<void> emit_to(std::string_view label, std::string_view event, const std::string& payload) override {
        return inner_.emit_to(label, event, payload);
    }
    void run_on_main(std::function<void()> task) override {
        if (fail_next_post_.exchange(false)) throw std::bad_alloc();
        inner_.run_on_main(std::move(task));
    }
    void exit(int code) override { inner_.exit(code); }

    void fail_next_post() { fail_next_post_.store(true); }

private:
    shell::fake::FakeShell& inner_;
    std::atomic<bool> fail_next_post_{false};
};

struct FlakyGround {
    shell::fake::FakeShell fake;
    FlakyShell shell{fake};
};

struct FlakyClassroomClient : FlakyGround, test::ServiceClient {
    explicit FlakyClassroomClient(const std::string& base_url) : test::ServiceClient(shell, base_url, base_url) {}
};

using test::eventually;

std::string notice_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "0f8fad5b-d9cb-469f-a165-%012d", n);
    return text;
}

std::string notice(const std::string& id, bool display = true) {
    return json{{"type", "text"}, {"id", id}, {"text", "请安静"}, {"display", display}}.dump();
}

class HostileChannel : public ::testing::Test {
protected:
    HostileChannel() : sim_(sim::TrustedAuthority::get().issue().value()) {}

    void SetUp() override {
        ASSERT_TRUE(sim_.start().ok());
        sim_.classroom().add_account({.code = "TS-AAAAAA-BBBBBB-CCCCCC-DDDDDD", .code_id = code_id});
        client_.emplace(sim_.base_url());
    }
    void TearDown() override { client_.reset(); }

    App& app() { return client_->app; }
    shell::fake::FakeShell& fake() { return client_->fake; }

    // Signed in, the task running on the simulator's channel, ticking quickly; the limits stay as shipped.
    void start_signed_in() {
        const auto cookie = sim_.classroom().open_session(code_id);
        ASSERT_TRUE(cookie);
        {
            auto hold = app().shared.lock();
            hold->session = *cookie;
            hold->authenticated = true;
            hold->store.codeId = code_id;
            hold->store.deviceId = device_id;
            hold->store.deviceName = "教室 1";
        }
        Timings t;
        t.tick = 20ms;
        spawn_broadcast_task(app(), t);
    }
    // …and online.
    void go_online() {
        start_signed_in();
        ASSERT_TRUE(reaches(online));
    }

    [[nodiscard]] std::vector<BroadcastStatus> statuses() {
        std::vector<BroadcastStatus> out;
        for (const auto& e : fake().events()) {
            if (e.name != status_event) continue;
            const auto payload = json::parse(e.payload);
            out.push_back({payload.at("phase").get<std::string>(), payload.at("detail").get<std::string>()});
        }
        return out;
    }
    [[nodiscard]] bool reaches(const BroadcastStatus& status, std::size_t times = 1, std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                const auto all = statuses();
                return static_cast<std::size_t>(std::count(all.begin(), all.end(), status)) >= times;
            },
            limit);
    }
    [[nodiscard]] std::vector<std::string> failures() {
        std::vector<std::string> out;
        for (const auto& s : statuses()) {
            if (s.phase == "error") out.push_back(s.detail);
        }
        return out;
    }

    // Acknowledgements the client sent, by id, with their statuses in order.
    [[nodiscard]] std::map<std::string, std::vector<std::string>> acknowledged() {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& f : sim_.channel().frames()) {
            if (f.kind != FrameKind::text) continue;
            const auto ack = json::parse(f.payload, nullptr, false);
            if (ack.is_object() && ack.value("type", "") == "ack") out[ack.value("id", "")].push_back(ack.value("status", ""));
        }
        return out;
    }
    [[nodiscard]] bool received(const std::string& id) {
        const auto all = acknowledged();
        const auto it = all.find(id);
        return it != all.end() && std::count(it->second.begin(), it->second.end(), "received") > 0;
    }

    // The task still works: a new notice reaches it and is acknowledged. The notice goes out
    // again until then, for the task may be between two connections.
    void next_notice_is_acknowledged() {
        const auto id = notice_id(++notices_);
        auto resent = Clock::now() - 1s;
        EXPECT_TRUE(eventually([&] {
            if (received(id)) return true;
            if (Clock::now() - resent >= 500ms) {
                sim_.channel().send_text(notice(id, false));
                resent = Clock::now();
            }
            return false;
        }, 20s)) << "notice " << id << " never acknowledged";
    }

    sim::Simulator sim_;
    std::optional<FlakyClassroomClient> client_;
    int notices_ = 1000;
};

TEST_F(HostileChannel, AMessageOverTheLimitIsDroppedAndTheChannelLivesOn) {
    const auto id = notice_id(7);
    const std::string notice_head = R"({"type":"text","id":")" + id + R"(","text":")";
    const std::string notice_tail = R"("})";
    const auto filled = [&](std::size_t total) { return total - notice_head.size() - notice_tail.size(); };
    const struct {
        std::string name;
        FrameKind kind;
        std::string prefix;
        std::size_t fill;
        std::string suffix;
        bool delivered;  // the notice reaches the page
    } cases[] = {
        {.name = "one binary frame of 200 MB", .kind = FrameKind::binary, .prefix = "", .fill = 200 * mib, .suffix = "", .delivered = false},
        {.name = "a notice of 8 MB", .kind = FrameKind::text, .prefix = notice_head, .fill = 8 * mib, .suffix = notice_tail, .delivered = false},
        {.name = "a notice one byte over the limit",
         .kind = FrameKind::text,
         .prefix = notice_head,
         .fill = filled(max_channel_message + 1),
         .suffix = notice_tail,
         .delivered = false},
        {.name = "a notice as long as the limit",
         .kind = FrameKind::text,
         .prefix = notice_head,
         .fill = filled(max_channel_message),
         .suffix = notice_tail,
         .delivered = true},
    };
    go_online();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)broadcast_drain(app());
        test::reset_peak_resident();
        const auto before = test::peak_resident_bytes();
        ASSERT_TRUE(before);

        ASSERT_EQ(sim_.channel().send_large(c.kind, c.prefix, 'a', c.fill, c.suffix), 1u);
        // Frames arrive in order: once the next notice is acknowledged, the large one was taken.
        next_notice_is_acknowledged();

        EXPECT_EQ(received(id), c.delivered);
        EXPECT_EQ(json::parse(*broadcast_drain(app())).dump().find(id) != std::string::npos, c.delivered);
        EXPECT_LE(test::peak_growth_since(*before), memory_bound);
        EXPECT_EQ(sim_.channel().opened(), 1u);
        EXPECT_TRUE(failures().empty());
    }
}

TEST_F(HostileChannel, AFullQueueOfLargeNoticesCostsAboutTheirText) {
    // Notices as long as the limit allows, of values that cost many times their text as a tree:
    // a third of a million empty objects each.
    constexpr std::size_t notices = inbox_limit + 1;
    const auto large_notice = [](const std::string& id) {
        std::string text = R"({"type":"text","id":")" + id + R"(","display":false,"x":[)";
        while (text.size() + 8 < max_channel_message) text += "{},";
        text += "{}]}";
        return text;
    };
    // The whole queue's text is 32 MiB, and the simulator holds as much again of what it sends.
    constexpr std::uint64_t queue_bound = 128 * mib;

    go_online();
    (void)broadcast_drain(app());
    test::reset_peak_resident();
    const auto before = test::peak_resident_bytes();
    ASSERT_TRUE(before);

    for (std::size_t i = 0; i < notices; ++i) ASSERT_EQ(sim_.channel().send_text(large_notice(notice_id(static_cast<int>(i)))), 1u);
    // Frames arrive in order: once the last is acknowledged, all were taken.
    ASSERT_TRUE(eventually([&] { return received(notice_id(static_cast<int>(notices - 1))); }, 20s));
    for (std::size_t i = 0; i < notices; ++i) EXPECT_TRUE(received(notice_id(static_cast<int>(i)))) << i;
    const auto grown = test::peak_growth_since(*before);
    EXPECT_LE(grown, queue_bound) << "peak grew by " << grown / mib << " MiB";

    // The page gets the last 32, in order.
    const std::string drained = *broadcast_drain(app());
    EXPECT_EQ(drained.find(notice_id(0)), std::string::npos);
    std::size_t at = 0;
    for (std::size_t i = 1; i < notices; ++i) {
        const auto found = drained.find(notice_id(static_cast<int>(i)));
        ASSERT_NE(found, std::string::npos) << i;
        EXPECT_GT(found, at);
        at = found;
    }
    EXPECT_EQ(drained.front(), '[');
    EXPECT_EQ(drained.back(), ']');
    next_notice_is_acknowledged();
}

TEST_F(HostileChannel, AFloodOfSmallFramesWakesThePageOnce) {
    go_online();
    // What coming online posted (the panel's status) runs first: what waits after the flood is the flood's.
    fake().run_posted();
    test::reset_peak_resident();
    const auto before = test::peak_resident_bytes();
    ASSERT_TRUE(before);

    ASSERT_EQ(sim_.channel().send_repeated(FrameKind::text, live_ended, 50'000), 1u);
    next_notice_is_acknowledged();

    // Nobody ran the main loop meanwhile: one wake-up waits for it, not one per message.
    std::size_t wakes = 0;
    for (const auto& e : fake().events()) wakes += e.name == incoming_event ? 1 : 0;
    EXPECT_LE(wakes + fake().posted(), 1u);
    EXPECT_LE(test::peak_growth_since(*before), memory_bound);

    // The wake-up reaches the page, which takes everything queued.
    fake().run_posted();
    wakes = 0;
    for (const auto& e : fake().events()) wakes += e.name == incoming_event ? 1 : 0;
    EXPECT_EQ(wakes, 1u);
    const auto queued = json::parse(*broadcast_drain(app()));
    EXPECT_GE(queued.size(), 1u);
    EXPECT_LE(queued.size(), inbox_limit);

    // The next message wakes the page again.
    sim_.channel().send_text(live_ended);
    EXPECT_TRUE(eventually([&] { return fake().posted() == 1; }, 20s));
    next_notice_is_acknowledged();
}

TEST_F(HostileChannel, AServiceThatStopsReadingCannotWedgeTheTask) {
    sim_.channel().set_options({.keep_reading = false});
    go_online();
    sim_.channel().set_options({});

    // Pongs to a flood of pings fill every buffer between the two ends.
    ASSERT_EQ(sim_.channel().send_repeated(FrameKind::ping, std::string(125, 'p'), 100'000), 1u);

    ASSERT_TRUE(eventually([&] { return !failures().empty(); }, 30s));
    const auto failed = failures().front();
    EXPECT_TRUE(failed == "连接中断" || failed == "广播连接中断" || failed == "发送回执失败") << failed;
    ASSERT_TRUE(reaches(online, 2));
    next_notice_is_acknowledged();

    // A reconnection is heard again.
    reconnect_broadcast(app());
    ASSERT_TRUE(reaches(online, 3));
    EXPECT_EQ(sim_.channel().opened(), 3u);
}

TEST_F(HostileChannel, EveryPingIsAnsweredBehindAFloodOfPongs) {
    go_online();
    // Each ping comes behind more control frames than the task can have waiting at once.
    constexpr int pings = 50;
    for (int i = 0; i < pings; ++i) {
        ASSERT_EQ(sim_.channel().send_repeated(FrameKind::pong, std::string(125, 'q'), 300), 1u);
        ASSERT_EQ(sim_.channel().send_ping("p-" + std::to_string(i)), 1u);
    }
    next_notice_is_acknowledged();

    // The client's transport answers each ping itself, and the task with its own pong.
    std::map<std::string, int> pongs;
    EXPECT_TRUE(eventually([&] {
        pongs.clear();
        for (const auto& f : sim_.channel().frames()) pongs[f.payload] += f.kind == FrameKind::pong ? 1 : 0;
        for (int i = 0; i < pings; ++i) {
            if (pongs["p-" + std::to_string(i)] < 2) return false;
        }
        return true;
    }, 20s));
    for (int i = 0; i < pings; ++i) EXPECT_EQ(pongs["p-" + std::to_string(i)], 2) << "p-" << i;
}

// A service that ends nothing itself: it sends a close, or a frame the protocol forbids, and then
// neither answers nor ends the connection. The attempt ends at once all the same, with the text
// for what came, and the next one opens.
TEST_F(HostileChannel, AClosingOrForbiddenFrameEndsTheAttemptAtOnce) {
    const std::string closed = "广播连接已关闭，正在重试";
    const std::string invalid = "广播消息格式无效";
    const std::string broken = "广播网络中断，正在重试";
    const auto bytes = [](std::initializer_list<unsigned> values, std::string tail = {}) {
        std::string out;
        for (const unsigned v : values) out.push_back(static_cast<char>(v));
        return out + tail;
    };
    const struct {
        std::string name;
        std::string frame;  // as it goes on the wire, from the service
        std::string text;
    } cases[] = {
        {.name = "a close 1000", .frame = bytes({0x88, 0x02, 0x03, 0xE8}), .text = closed},
        {.name = "a close without a code", .frame = bytes({0x88, 0x00}), .text = closed},
        {.name = "a close with code 999", .frame = bytes({0x88, 0x02, 0x03, 0xE7}), .text = closed},
        {.name = "a close whose reason is not UTF-8", .frame = bytes({0x88, 0x04, 0x03, 0xE8, 0xFF, 0xFE}), .text = closed},
        {.name = "a text frame that is not UTF-8", .frame = bytes({0x81, 0x02, 0xFF, 0xFE}), .text = invalid},
        {.name = "reserved bits set", .frame = bytes({0xB1, 0x02}, "{}"), .text = broken},
        {.name = "a masked frame", .frame = bytes({0x81, 0x82, 0x01, 0x02, 0x03, 0x04, '{' ^ 0x01, '}' ^ 0x02}), .text = broken},
        {.name = "a ping of 200 bytes", .frame = bytes({0x89, 0x7E, 0x00, 0xC8}, std::string(200, 'p')), .text = broken},
    };
    // Connections from now on read nothing the client sends: no close is ever answered.
    sim_.channel().set_options({.keep_reading = false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client_.reset();
        client_.emplace(sim_.base_url());
        go_online();
        const auto sent = Clock::now();
        // The connections of earlier cases linger too, never told that their client left.
        ASSERT_GE(sim_.channel().send_raw(c.frame), 1u);

        EXPECT_TRUE(eventually([&] { return !failures().empty(); }, 5s)) << "no failure";
        EXPECT_LE(Clock::now() - sent, 1s);
        EXPECT_EQ(failures(), std::vector<std::string>{c.text});
        EXPECT_TRUE(reaches(online, 2));
    }

    // A connection that reads again takes the next notice.
    sim_.channel().set_options({});
    reconnect_broadcast(app());
    ASSERT_TRUE(reaches(online, 3));
    next_notice_is_acknowledged();
}

// An answer to the channel's opening that never ends its framing: the attempt fails as any
// refused opening does, having held a few kilobytes of it, and the next attempt opens.
TEST_F(HostileChannel, AnOpeningAnswerFloodCostsOnlyItsBound) {
    sim::Answer flood;
    flood.headers = {{"Transfer-Encoding", "chunked"}};
    flood.body = "2;x=";
    flood.fill = "a";
    flood.fill_count = 300 * mib;
    flood.suffix = "\r\n{}\r\n0\r\n\r\n";
    sim_.set_answer("/api/socket", flood);
    test::reset_peak_resident();
    const auto before = test::peak_resident_bytes();
    ASSERT_TRUE(before);

    start_signed_in();
    ASSERT_TRUE(reaches({"error", "无法建立广播连接，请检查网络或防火墙"}));
    const auto grown = test::peak_growth_since(*before);
    EXPECT_LE(grown, 8 * mib) << "peak grew by " << grown / mib << " MiB";

    sim_.clear_handler("/api/socket");
    ASSERT_TRUE(reaches(online));
    next_notice_is_acknowledged();
}

TEST_F(HostileChannel, AFailureInsideTheTaskEndsOnlyTheAttempt) {
    go_online();
    // Showing the window for this notice fails as an exhausted memory would.
    client_->shell.fail_next_post();
    ASSERT_EQ(sim_.channel().send_text(notice(notice_id(1))), 1u);

    ASSERT_TRUE(reaches({"error", "广播网络中断，正在重试"}));
    ASSERT_TRUE(reaches(online, 2));
    next_notice_is_acknowledged();
}

}  // namespace
}  // namespace tessaline::broadcast
