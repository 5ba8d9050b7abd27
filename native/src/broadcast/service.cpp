#include "broadcast/service.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/shared.hpp"
#include "app/windows.hpp"
#include "base/json_document.hpp"
#include "base/json_writer.hpp"
#include "net/uuid.hpp"
#include "window_labels.hpp"

namespace tessaline::broadcast {
namespace {

using Kind = QueuedMessage::Kind;
using json::MemberText;

Kind kind_named(std::string_view type) {
    static constexpr std::array<std::pair<std::string_view, Kind>, 4> kinds{
        {{"text", Kind::text}, {"live", Kind::live}, {"live-ended", Kind::live_ended}, {"pcm", Kind::pcm}}};
    for (const auto& [name, kind] : kinds) {
        if (name == type) return kind;
    }
    return Kind::other;
}

// Members are in key order, one of each name.
const MemberText* find_member(const std::vector<MemberText>& members, std::string_view name) {
    const auto it = std::lower_bound(members.begin(), members.end(), name,
                                     [](const MemberText& m, std::string_view n) { return std::string_view(m.name) < n; });
    return it != members.end() && it->name == name ? &*it : nullptr;
}

void set_member(std::vector<MemberText>& members, std::string_view name, std::string value) {
    const auto it = std::lower_bound(members.begin(), members.end(), name,
                                     [](const MemberText& m, std::string_view n) { return std::string_view(m.name) < n; });
    if (it != members.end() && it->name == name) {
        it->value = std::move(value);
    } else {
        members.insert(it, {std::string(name), std::move(value)});
    }
}

// ttlMs counts only as a plain integer of the signed 64-bit range: written as digits after an
// optional minus, for a number read with a fraction or an exponent, or beyond 64 bits, is
// written with a fraction or an exponent.
std::int64_t ttl_of(const MemberText* ttl, std::int64_t limit) {
    if (!ttl) return limit;
    const std::string& text = ttl->value;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return limit;
    return value;
}

// A message read once from its frame (or made here): its kind, its "id" when that is a string,
// and its members as text in key order.
struct Delivery {
    Kind kind = Kind::other;
    std::optional<std::string> id;
    std::vector<MemberText> members;
};

void deliver(App& app, Delivery message);

// Posts `task` to the main thread unless the one posted before has not run yet. The mark goes
// before the task runs, so that a message queued while it runs posts again.
template <class Task>
void post_once(App& app, std::atomic<bool>& posted, Task task) {
    if (posted.exchange(true)) return;
    try {
        app.shell.run_on_main([&posted, task = std::move(task)] {
            posted.store(false);
            task();
        });
    } catch (...) {
        posted.store(false);
        throw;
    }
}

}  // namespace

TextFrame read_text_frame(App& app, std::string_view payload) {
    // Read once, straight to text: a tree of a message within the size limit may still cost a
    // gigabyte.
    auto frame = json::read_object_text(payload, {"type", "id"});
    if (!frame) return TextFrame::invalid;
    const std::optional<std::string>& type = frame->strings[0];
    if (type == "ready") return TextFrame::ready;
    const Kind kind = type ? kind_named(*type) : Kind::other;
    if (kind != Kind::text && kind != Kind::live && kind != Kind::live_ended) return TextFrame::ignored;
    deliver(app, {kind, std::move(frame->strings[1]), std::move(frame->members)});
    return TextFrame::message;
}

std::string serialize_broadcast_status(const BroadcastStatus& status) {
    json::Writer out;
    out.begin_object().key("phase").string(status.phase).key("detail").string(status.detail).end_object();
    return out.take();
}

namespace {

// The panel's bridge answers its status polls with the stored status, or asks native code
// while the lock is poisoned (which answers with the failure). Main thread.
Result<BroadcastStatus> read_status_for_panel(App& app) {
    Result<BroadcastStatus> status = [&app]() -> Result<BroadcastStatus> {
        auto hold = app.broadcast.state.lock_or("连接状态不可用");
        if (!hold) return std::move(hold).take_error();
        return BroadcastStatus{(*hold)->phase, (*hold)->detail};
    }();
    app.shell.set_standing_answer(main_label, connection_command,
                                  status ? std::optional(serialize_broadcast_status(*status)) : std::nullopt, status_refresh);
    return status;
}

}  // namespace

void set_broadcast_status(App& app, const std::string& phase, const std::string& detail) {
    {
        auto hold = app.broadcast.state.lock();
        if (!hold.poisoned()) {
            hold->phase = phase;
            hold->detail = detail;
        }
    }
    // The refresh reads the status when it runs, so the last one to run, which runs after the
    // last store, tells the panel the status stored last, whichever thread stored what.
    post_once(app, app.broadcast.status_posted, [&app] { (void)read_status_for_panel(app); });
    (void)app.shell.emit_to(main_label, status_event, serialize_broadcast_status({phase, detail}));
}

Result<BroadcastStatus> broadcast_connection(App& app) { return read_status_for_panel(app); }

Result<std::string> broadcast_drain(App& app) {
    std::deque<QueuedMessage> taken;
    {
        auto hold = app.broadcast.state.lock_or("广播队列不可用");
        if (!hold) {
            app.shell.set_standing_answer(broadcast_label, drain_command, std::nullopt, drain_refresh);
            return std::move(hold).take_error();
        }
        taken.swap((*hold)->inbox);
    }
    // The inbox was empty just now. A message queued since has its page wake-up still to run,
    // on this thread after this command, and that withdraws the empty answer before the event.
    app.shell.set_standing_answer(broadcast_label, drain_command, std::string("[]"), drain_refresh);
    std::size_t size = 2 + taken.size();
    for (const auto& message : taken) size += message.text.size();
    std::string list;
    list.reserve(size);
    list += '[';
    for (auto& message : taken) {
        if (list.size() > 1) list += ',';
        list += message.text;
        std::string().swap(message.text);
    }
    list += ']';
    return list;
}

void broadcast_ack(App& app, const std::string& id, const std::string& status) {
    if (!net::parse_uuid(id)) return;
    static constexpr std::array<std::string_view, 5> statuses{"audio", "error", "displayed", "received", "speaking"};
    if (std::find(statuses.begin(), statuses.end(), status) == statuses.end()) return;
    auto hold = app.broadcast.state.lock();
    if (hold.poisoned()) return;
    if (hold->outbox.size() < outbox_limit) hold->outbox.push_back({{"id", id}, {"status", status}, {"type", "ack"}});
}

void reconnect_broadcast(App& app) {
    app.broadcast.generation.fetch_add(1);
    set_broadcast_status(app, "connecting", "正在重新连接…");
}

std::optional<BroadcastCredentials> broadcast_credentials(App& app) {
    auto hold = app.shared.lock();
    if (hold.poisoned() || !hold->authenticated || hold->session.empty()) return std::nullopt;
    return BroadcastCredentials{hold->session, hold->store.codeId, hold->store.deviceId, hold->store.deviceName};
}

void keep_only_live_ended(std::deque<QueuedMessage>& inbox) {
    std::erase_if(inbox, [](const QueuedMessage& m) { return m.kind != Kind::live_ended; });
}

void purge_live_audio(std::deque<QueuedMessage>& inbox) {
    std::erase_if(inbox, [](const QueuedMessage& m) { return m.kind == Kind::pcm || m.kind == Kind::live; });
}

std::size_t count_queued_pcm(const std::deque<QueuedMessage>& inbox) {
    return static_cast<std::size_t>(std::count_if(inbox.begin(), inbox.end(), [](const QueuedMessage& m) { return m.kind == Kind::pcm; }));
}

std::optional<std::size_t> find_first_queued_pcm(const std::deque<QueuedMessage>& inbox) {
    for (std::size_t i = 0; i < inbox.size(); ++i) {
        if (inbox[i].kind == Kind::pcm) return i;
    }
    return std::nullopt;
}

QueuedMessage queued_message(const nlohmann::json& message) {
    Kind kind = Kind::other;
    if (message.is_object()) {
        const auto type = message.find("type");
        if (type != message.end() && type->is_string()) kind = kind_named(type->get_ref<const std::string&>());
    }
    return {kind, json::write_tree(message)};
}

namespace {

// From the lock on: the queue's rules, then the window and the page.
void queue(App& app, QueuedMessage message, bool show) {
    {
        auto hold = app.broadcast.state.lock();
        if (!hold.poisoned()) {
            auto& inbox = hold->inbox;
            if (message.kind == Kind::live_ended) purge_live_audio(inbox);
            if (message.kind == Kind::pcm) {
                while (count_queued_pcm(inbox) >= pcm_limit) {
                    inbox.erase(inbox.begin() + static_cast<std::ptrdiff_t>(*find_first_queued_pcm(inbox)));
                }
            }
            while (inbox.size() >= inbox_limit) inbox.pop_front();
            inbox.push_back(std::move(message));
        }
    }
    if (show) {
        post_once(app, app.broadcast.show_posted, [&app] { (void)broadcast_visibility(app, true); });
    }
    post_once(app, app.broadcast.wake_posted, [&app] {
        // The page's next drain goes to native code, the event's too: withdrawn first.
        app.shell.set_standing_answer(broadcast_label, drain_command, std::nullopt, drain_refresh);
        (void)app.shell.emit_to(broadcast_label, incoming_event, "null");
    });
}

void deliver(App& app, Delivery message) {
    auto& members = message.members;
    const bool text = message.kind == Kind::text;
    const bool live = message.kind == Kind::live;
    if (text || live) {
        const std::int64_t limit = text ? 30'000 : 300'000;
        const std::int64_t ttl = ttl_of(find_member(members, "ttlMs"), limit);
        const std::int64_t lifetime = ttl < 1 ? 1 : std::min(ttl, limit);
        set_member(members, text ? "expires" : "until", std::to_string(now_ms() + lifetime));
    }
    bool show = live;
    if (text) {
        const MemberText* display = find_member(members, "display");
        show = display == nullptr || display->value != "false";
        if (message.id) broadcast_ack(app, *message.id, "received");
    }
    queue(app, {message.kind, json::write_object(members)}, show);
}

}  // namespace

void deliver_broadcast_message(App& app, nlohmann::json message) {
    if (!message.is_object()) {
        queue(app, queued_message(message), false);
        return;
    }
    Delivery delivery;
    if (const auto type = message.find("type"); type != message.end() && type->is_string()) {
        delivery.kind = kind_named(type->get_ref<const std::string&>());
    }
    if (const auto id = message.find("id"); id != message.end() && id->is_string()) {
        delivery.id = id->get<std::string>();
    }
    delivery.members.reserve(message.size());
    for (auto& [name, value] : message.items()) delivery.members.push_back({name, json::write_tree(value)});
    message = nullptr;
    deliver(app, std::move(delivery));
}

void deliver_pcm_chunk(App& app, std::string_view bytes) {
    std::string text = R"({"bytes":[)";
    text.reserve(text.size() + bytes.size() * 4 + 16);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    text += R"(],"type":"pcm"})";
    queue(app, {Kind::pcm, std::move(text)}, false);
}

}  // namespace tessaline::broadcast
