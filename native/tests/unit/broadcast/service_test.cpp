/*
 * Exercises the classroom broadcast service through a fixture with a fake shell. Messages are
 * delivered into a bounded inbox, stamped with an expiry where their type has one, and taken out
 * by a drain; acknowledgements collect in a separate outbox. Work for the windows is posted, so
 * tests call run_posted before they look at wake-ups, window visibility or refreshed standing
 * answers. The queues and the status share one lock, and two tests poison it to see what still
 * works afterwards.
 */
#include "broadcast/service.hpp"

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "commands/command_table.hpp"
#include "app/windows.hpp"
#include "support/fakes.hpp"
#include "window_labels.hpp"

namespace tessaline::broadcast {
namespace {

using nlohmann::json;
using test::AppFixture;

// A well-formed UUID, for the tests that need an id the acknowledgement rules accept.
constexpr const char* an_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Draining empties the inbox, so a test calls this once per batch and keeps the result; a second
// call would give an empty array.
json inbox(AppFixture& f) { return json::parse(*broadcast_drain(f.app)); }
// Copies the outbox under the lock and leaves it as it was, unlike inbox, so it can be read
// repeatedly.
std::deque<json> outbox(AppFixture& f) { return f.app.broadcast.state.lock()->outbox; }

TEST(BroadcastService, StartsWaiting) {
    AppFixture f;
    EXPECT_EQ(serialize_broadcast_status(*broadcast_connection(f.app)), R"({"phase":"waiting","detail":"激活后自动连接广播"})");
    EXPECT_EQ(*broadcast_drain(f.app), "[]");
}

// An unchanged status is not filtered out: two identical calls give two events with the same
// payload.
TEST(BroadcastService, StatusIsEmittedToMainOnEveryCall) {
    AppFixture f;
    set_broadcast_status(f.app, "online", "教室已在线，可接收广播");
    set_broadcast_status(f.app, "online", "教室已在线，可接收广播");
    const auto events = f.shell.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.target, main_label);
        EXPECT_EQ(e.name, "broadcast-status");
        EXPECT_EQ(e.payload, R"({"phase":"online","detail":"教室已在线，可接收广播"})");
    }
    // A reconnection request shows as the generation counter going from 0 to 1, and the status
    // detail is replaced at once.
    reconnect_broadcast(f.app);
    EXPECT_EQ(f.app.broadcast.generation.load(), 1u);
    EXPECT_EQ(broadcast_connection(f.app)->detail, "正在重新连接…");
}

// The stamp is the delivery time plus a lifetime. Zero or negative ttlMs becomes 1 ms, and larger
// values are capped at 30,000 for text and 300,000 for live. A missing ttlMs, or one that is not
// an integer within the signed 64-bit range, gives the cap itself. A stamp the sender supplied
// under the same key is overwritten.
TEST(BroadcastService, Lifetimes) {
    struct Case {
        const char* name;
        json message;
        const char* key;
        std::int64_t lifetime;
    };
    const Case cases[] = {
        {"text ttl 0", {{"type", "text"}, {"ttlMs", 0}}, "expires", 1},
        {"text ttl -5", {{"type", "text"}, {"ttlMs", -5}}, "expires", 1},
        {"text no ttl", {{"type", "text"}}, "expires", 30'000},
        {"text ttl 45000", {{"type", "text"}, {"ttlMs", 45'000}}, "expires", 30'000},
        {"text ttl 1200", {{"type", "text"}, {"ttlMs", 1'200}}, "expires", 1'200},
        {"text ttl 12.5", {{"type", "text"}, {"ttlMs", 12.5}}, "expires", 30'000},
        {"text ttl string", {{"type", "text"}, {"ttlMs", "5000"}}, "expires", 30'000},
        {"text ttl above i64", json::parse(R"({"type":"text","ttlMs":18446744073709551615})"), "expires", 30'000},
        {"text own expires replaced", {{"type", "text"}, {"expires", 1}}, "expires", 30'000},
        {"live ttl 600000", {{"type", "live"}, {"ttlMs", 600'000}}, "until", 300'000},
        {"live no ttl", {{"type", "live"}, {"until", 5}}, "until", 300'000},
    };
    for (const auto& c : cases) {
        AppFixture f;
        // The clock is read on both sides of the delivery because the exact moment of stamping is
        // unknown. With a lifetime of 1,200 and readings of 5,000 and 5,003, any stamp from 6,200
        // to 6,203 passes.
        const auto before = now_ms();
        deliver_broadcast_message(f.app, c.message);
        const auto after = now_ms();
        const auto queued = inbox(f);
        ASSERT_EQ(queued.size(), 1u) << c.name;
        const auto stamp = queued[0][c.key].get<std::int64_t>();
        EXPECT_GE(stamp, before + c.lifetime) << c.name;
        EXPECT_LE(stamp, after + c.lifetime) << c.name;
    }
}

// Only the boolean false keeps a text message from showing the window; 0, null and the string
// "false" still show it. A live message shows it too, while live-ended and pcm leave it hidden.
// The page is woken in all of these cases.
TEST(BroadcastService, ShowingTheWindowAndWakingThePage) {
    struct Case {
        json message;
        bool shown;
    };
    const Case cases[] = {
        {{{"type", "text"}, {"display", false}}, false},
        {{{"type", "text"}, {"display", true}}, true},
        {{{"type", "text"}, {"display", 0}}, true},
        {{{"type", "text"}, {"display", nullptr}}, true},
        {{{"type", "text"}, {"display", "false"}}, true},
        {{{"type", "live"}}, true},
        {{{"type", "live-ended"}}, false},
        {{{"bytes", json::array()}, {"type", "pcm"}}, false},
    };
    for (const auto& c : cases) {
        AppFixture f;
        ASSERT_TRUE(create_broadcast_window(f.app).ok());
        deliver_broadcast_message(f.app, c.message);
        // Both the show and the wake-up are posted by the delivery, so neither can be observed
        // before this runs.
        f.shell.run_posted();
        EXPECT_EQ(f.shell.window(broadcast_label)->state().visible, c.shown) << c.message.dump();
        const auto events = f.shell.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().target, broadcast_label);
        EXPECT_EQ(events.back().name, "broadcast-incoming");
        EXPECT_EQ(events.back().payload, "null");
    }
}

// An acknowledgement is queued only when the id is a string that reads as a UUID. Braces and upper
// case are accepted, and the id is sent back exactly as it came, not normalised. The message
// itself is queued whether or not it is acknowledged.
TEST(BroadcastService, ReceivedAcknowledgements) {
    struct Case {
        json id;
        std::optional<std::string> acked;
    };
    const Case cases[] = {
        {an_id, an_id},
        {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"},
        {"abc", std::nullopt},
        {42, std::nullopt},
    };
    for (const auto& c : cases) {
        AppFixture f;
        deliver_broadcast_message(f.app, {{"type", "text"}, {"id", c.id}, {"text", "上课"}});
        const auto acks = outbox(f);
        EXPECT_EQ(inbox(f).size(), 1u) << c.id.dump();
        if (c.acked) {
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(tessaline::json::write_tree(acks[0]), R"({"id":")" + *c.acked + R"(","status":"received","type":"ack"})");
        } else {
            EXPECT_TRUE(acks.empty()) << c.id.dump();
        }
    }
}

// Each queue drops its oldest entry when full. Six pcm chunks numbered 0 to 5 leave 1 to 5, so
// audio is held to five entries, well below the limit for the whole inbox.
TEST(BroadcastService, QueueLimits) {
    AppFixture f;
    for (int i = 0; i < 6; ++i) deliver_broadcast_message(f.app, {{"bytes", json::array({i})}, {"type", "pcm"}});
    auto queued = inbox(f);
    ASSERT_EQ(queued.size(), 5u);
    EXPECT_EQ(queued[0]["bytes"][0], 1);
    EXPECT_EQ(queued[4]["bytes"][0], 5);

    // The inbox was emptied by the drain above, so these 33 texts start from nothing: "0" is
    // pushed out and "1" becomes the first of 32.
    for (int i = 0; i < 33; ++i) deliver_broadcast_message(f.app, {{"type", "text"}, {"text", std::to_string(i)}});
    queued = inbox(f);
    ASSERT_EQ(queued.size(), 32u);
    EXPECT_EQ(queued[0]["text"], "1");
    EXPECT_EQ(*broadcast_drain(f.app), "[]");  // the second drain is empty

    // The outbox has its own limit of 64, so one of these 65 acknowledgements is not kept.
    for (int i = 0; i < 65; ++i) broadcast_ack(f.app, an_id, "displayed");
    EXPECT_EQ(outbox(f).size(), 64u);
}

// The end of a live session removes the live message and the audio still waiting, since they would
// be played too late to matter. Text and messages that are not objects stay in their order, and
// live-ended is appended after them: five deliveries leave three entries.
TEST(BroadcastService, LiveEndedPurgesAudioAndStays) {
    AppFixture f;
    deliver_broadcast_message(f.app, {{"type", "live"}, {"id", an_id}});
    deliver_broadcast_message(f.app, {{"bytes", json::array({1, 2})}, {"type", "pcm"}});
    deliver_broadcast_message(f.app, {{"type", "text"}, {"text", "保留"}});
    deliver_broadcast_message(f.app, json::array({1}));
    deliver_broadcast_message(f.app, {{"type", "live-ended"}});
    const auto queued = inbox(f);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0]["type"], "text");
    EXPECT_TRUE(queued[1].is_array());
    EXPECT_EQ(queued[2], (json{{"type", "live-ended"}}));

    // This helper is stricter than delivery: it keeps nothing but live-ended entries. Text, arrays
    // and objects without a type all go, so one of the four is left.
    std::deque<QueuedMessage> box{queued_message({{"type", "text"}}), queued_message(json::array()),
                                  queued_message({{"type", "live-ended"}}), queued_message({{"x", 1}})};
    keep_only_live_ended(box);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].text, R"({"type":"live-ended"})");
}

// Of these eight statuses the first five are accepted. The comparison is exact, so "Displayed"
// with a capital is refused, as are unknown and empty ones. A valid status does not help when the
// id is not a UUID, which is why the count stays at five.
TEST(BroadcastService, AcknowledgementRules) {
    AppFixture f;
    for (const char* status : {"audio", "error", "displayed", "received", "speaking", "Displayed", "shown", ""}) {
        broadcast_ack(f.app, an_id, status);
    }
    broadcast_ack(f.app, "not-a-uuid", "displayed");
    const auto acks = outbox(f);
    ASSERT_EQ(acks.size(), 5u);
    EXPECT_EQ(acks[4]["status"], "speaking");
}

// The positions in the raw text are compared, because parsing it would lose the order in which
// members were written. The added "expires" has to land in its sorted place as well, not at the
// end.
TEST(BroadcastService, MessagesKeepTheirMembersInKeyOrder) {
    AppFixture f;
    deliver_broadcast_message(f.app, json::parse(R"({"type":"text","zeta":1,"alpha":2,"display":false})"));
    const std::string drained = *broadcast_drain(f.app);
    EXPECT_LT(drained.find("\"alpha\""), drained.find("\"display\""));
    EXPECT_LT(drained.find("\"expires\""), drained.find("\"type\""));
    EXPECT_LT(drained.find("\"type\""), drained.find("\"zeta\""));
}

// Credentials are given only while a session is present and the shared state can be locked. Being
// offline does not withhold them: offline is true here and they are still returned.
TEST(BroadcastService, Credentials) {
    AppFixture f;
    EXPECT_FALSE(broadcast_credentials(f.app).has_value());
    {
        // The block ends before broadcast_credentials is called, because that function needs the
        // same lock.
        auto hold = f.app.shared.lock();
        hold->authenticated = true;
        hold->offline = true;
        hold->session = "ts_session=a";
        hold->store.codeId = "C";
        hold->store.deviceId = "D";
        hold->store.deviceName = "N";
    }
    EXPECT_EQ(broadcast_credentials(f.app), (BroadcastCredentials{"ts_session=a", "C", "D", "N"}));
    f.app.shared.lock()->session.clear();
    EXPECT_FALSE(broadcast_credentials(f.app).has_value());
    f.app.shared.lock()->session = "ts_session=a";
    f.poison();
    EXPECT_FALSE(broadcast_credentials(f.app).has_value());
}

// With the state lock poisoned, reading the status and draining both fail with their own texts,
// while events to the pages still go out.
TEST(BroadcastService, PoisonedLock) {
    AppFixture f;
    try {
        // Throwing while hold is alive is what poisons the lock: the guard is destroyed during
        // unwinding. The catch only lets the test go on.
        auto hold = f.app.broadcast.state.lock();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(broadcast_connection(f.app).error(), "连接状态不可用");
    EXPECT_EQ(broadcast_drain(f.app).error(), "广播队列不可用");
    set_broadcast_status(f.app, "error", "x");
    EXPECT_EQ(f.shell.events().size(), 1u);  // stored nothing, emitted all the same
    // The message cannot be queued, yet the page is still woken; its next drain then meets the
    // error.
    deliver_broadcast_message(f.app, {{"type", "text"}});
    f.shell.run_posted();
    EXPECT_EQ(f.shell.events().back().name, "broadcast-incoming");
}

TEST(BroadcastService, EmptyDrainsAreAnsweredInThePageUntilAMessageIsQueued) {
    AppFixture f;
    using Standing = shell::fake::FakeShell::Standing;
    // A standing answer lets the page answer a command by itself. An empty drain leaves "[]" as
    // the answer for broadcast_drain, and an entry whose answer is nullopt withdraws it.
    const Standing empty{"broadcast", "broadcast_drain", "[]", drain_refresh, 0};
    EXPECT_EQ(*broadcast_drain(f.app), "[]");
    ASSERT_EQ(f.shell.standing().size(), 1u);
    EXPECT_EQ(f.shell.standing()[0], empty);

    // Queued: withdrawn on the main thread, before the page's wake-up, once for many messages.
    deliver_broadcast_message(f.app, {{"type", "text"}, {"text", "a"}});
    deliver_broadcast_message(f.app, {{"type", "text"}, {"text", "b"}});
    // Delivery alone changes nothing here; the withdrawal waits for the posted work, and the
    // second message shares the work already waiting.
    EXPECT_EQ(f.shell.standing().size(), 1u);
    f.shell.run_posted();
    ASSERT_EQ(f.shell.standing().size(), 2u);
    EXPECT_EQ(f.shell.standing()[1], (Standing{"broadcast", "broadcast_drain", std::nullopt, drain_refresh, 0}));
    ASSERT_EQ(f.shell.events().size(), 1u);
    EXPECT_EQ(f.shell.events()[0].name, "broadcast-incoming");

    // The drain that takes them says the queue is empty again.
    EXPECT_EQ(json::parse(*broadcast_drain(f.app)).size(), 2u);
    ASSERT_EQ(f.shell.standing().size(), 3u);
    EXPECT_EQ(f.shell.standing()[2], (Standing{"broadcast", "broadcast_drain", "[]", drain_refresh, 1}));

    // A wake-up that still waits when a drain says the queue is empty runs after it, and
    // withdraws that answer: a message queued while the drain ran is not left behind it.
    deliver_broadcast_message(f.app, {{"type", "live-ended"}});
    EXPECT_EQ(*broadcast_drain(f.app), R"([{"type":"live-ended"}])");
    // This message finds the first wake-up still waiting, so it relies on that one to withdraw the
    // "[]" which the drain just set.
    deliver_broadcast_message(f.app, {{"type", "live-ended"}});
    f.shell.run_posted();
    EXPECT_FALSE(f.shell.standing().back().answer.has_value());
}

TEST(BroadcastService, StatusPollsAreAnsweredInThePageFromTheLastStatusStored) {
    AppFixture f;
    using Standing = shell::fake::FakeShell::Standing;
    // Builds the expected entry with the service's own serializer, so the comparison is about
    // which status is told and not about its JSON form.
    const auto standing_of = [](const char* phase, const char* detail) {
        return Standing{"main", "broadcast_connection", serialize_broadcast_status({phase, detail}), status_refresh, 0};
    };
    // A successful read of the status also leaves it as the standing answer for later polls.
    ASSERT_TRUE(broadcast_connection(f.app).ok());
    ASSERT_EQ(f.shell.standing().size(), 1u);
    EXPECT_EQ(f.shell.standing()[0], standing_of("waiting", waiting_detail));

    // Stores from any thread: one refresh waits, and tells what was stored last when it runs.
    set_broadcast_status(f.app, "connecting", "正在连接课堂广播…");
    set_broadcast_status(f.app, "online", "教室已在线，可接收广播");
    // Two stores post one refresh. Because it reads the state when it runs, "connecting" never
    // becomes a standing answer and the list grows by one entry, not two.
    EXPECT_EQ(f.shell.posted(), 1u);
    f.shell.run_posted();
    ASSERT_EQ(f.shell.standing().size(), 2u);
    EXPECT_EQ(f.shell.standing()[1].answer, standing_of("online", "教室已在线，可接收广播").answer);
}

// Three withdrawals are expected: one from the failed drain, one from the failed status read, and
// one from the refresh that set_broadcast_status posts. An answer left standing would hide the
// failure from the page.
TEST(BroadcastService, PoisonedLockWithdrawsTheStandingAnswers) {
    AppFixture f;
    try {
        auto hold = f.app.broadcast.state.lock();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(broadcast_drain(f.app).ok());
    EXPECT_FALSE(broadcast_connection(f.app).ok());
    set_broadcast_status(f.app, "error", "x");
    f.shell.run_posted();
    ASSERT_EQ(f.shell.standing().size(), 3u);
    for (const auto& standing : f.shell.standing()) EXPECT_FALSE(standing.answer.has_value()) << standing.command;
}

// However many messages arrive, at most one wake-up and one show wait at a time, so a burst cannot
// fill the main thread's queue. Here 100 texts post two pieces of work.
TEST(BroadcastService, OneWakeUpAndOneShowWaitWhateverComes) {
    AppFixture f;
    ASSERT_TRUE(create_broadcast_window(f.app).ok());
    // Counts the wake-ups sent since the fixture was made; the count is cumulative, so it goes
    // from 1 to 2 below.
    const auto wakes = [&] {
        int n = 0;
        for (const auto& e : f.shell.events()) n += e.name == "broadcast-incoming" ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 100; ++i) deliver_broadcast_message(f.app, {{"type", "text"}, {"text", std::to_string(i)}});
    EXPECT_EQ(f.shell.posted(), 2u);
    EXPECT_EQ(wakes(), 0);

    f.shell.run_posted();
    EXPECT_EQ(wakes(), 1);
    EXPECT_TRUE(f.shell.window(broadcast_label)->state().visible);
    EXPECT_EQ(json::parse(*broadcast_drain(f.app)).size(), inbox_limit);

    // Once they have run, the next message posts again.
    deliver_broadcast_message(f.app, {{"type", "live-ended"}});
    // Only the wake-up is posted this time, because live-ended does not show the window.
    EXPECT_EQ(f.shell.posted(), 1u);
    f.shell.run_posted();
    EXPECT_EQ(wakes(), 2);
}

// The new name has to be on disk before the connection is asked to start again, so a failed save
// must leave the generation at 1.
TEST(BroadcastService, SavingANewNameAsksForAReconnectionUnlessTheSaveFails) {
    AppFixture f;
    // Sends the command through the real command table, as the page would, and waits for its
    // answer.
    const auto save_name = [&f](const char* name) {
        auto responder = std::make_shared<test::RecordingResponder>();
        shell::Invocation call{"save_device_name", {{"name", name}}, "main", responder};
        EXPECT_TRUE(dispatch_command(f.app, call));
        return responder->wait();
    };
    ASSERT_TRUE(save_name("三年级").ok);
    f.app.store_saver.flush();
    EXPECT_EQ(f.app.broadcast.generation.load(), 1u);
    // A bare file name has no directory to write into, which makes the next save fail.
    f.app.shared.lock()->storePath = "desktop.json";
    const auto failed = save_name("四年级");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "缓存目录无效");
    f.app.store_saver.flush();
    EXPECT_EQ(f.app.broadcast.generation.load(), 1u);
}

}  // namespace
}  // namespace tessaline::broadcast
