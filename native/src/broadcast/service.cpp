#include "broadcast/service.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "app/app.hpp"
#include "app/shared.hpp"
#include "app/windows.hpp"
#include "base/json_document.hpp"
#include "base/json_writer.hpp"
#include "net/uuid.hpp"

namespace tessaline::broadcast {
namespace {

bool has_type(const nlohmann::json& message, std::string_view type) {
    if (!message.is_object()) return false;
    const auto it = message.find("type");
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// ttlMs counts only as a plain integer of the signed 64-bit range.
std::int64_t ttl_of(const nlohmann::json& message, std::int64_t limit) {
    const auto it = message.find("ttlMs");
    if (it == message.end()) return limit;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    }
    return limit;
}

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

std::string write_json(const nlohmann::json& value) {
    // The text nlohmann's dump gives, with the containers walked from a stack of our own.
    const auto leaf = [](std::string& out, const nlohmann::json& v) {
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    struct Open {
        const nlohmann::json* container;
        nlohmann::json::const_iterator next;
    };
    std::string out;
    std::vector<Open> open;
    const auto enter = [&](const nlohmann::json& v) {
        if (v.is_object() || v.is_array()) {
            out += v.is_object() ? '{' : '[';
            open.push_back({&v, v.cbegin()});
        } else {
            leaf(out, v);
        }
    };
    enter(value);
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.container->cend()) {
            out += top.container->is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (top.next != top.container->cbegin()) out += ',';
        if (top.container->is_object()) {
            leaf(out, nlohmann::json(top.next.key()));
            out += ':';
        }
        const nlohmann::json& child = *top.next;
        ++top.next;
        enter(child);  // may move `top`
    }
    return out;
}

TextFrame read_text_frame(App& app, std::string_view payload) {
    // Read as a stream first: only a message that goes to the page becomes a tree.
    if (!json::well_formed(payload)) return TextFrame::invalid;
    const auto type = json::string_member(payload, "type");
    if (type == "ready") return TextFrame::ready;
    if (type != "text" && type != "live" && type != "live-ended") return TextFrame::ignored;
    auto message = json::parse_tree(payload);
    if (!message) return TextFrame::invalid;
    deliver_broadcast_message(app, std::move(*message));
    return TextFrame::message;
}

std::string serialize_broadcast_status(const BroadcastStatus& status) {
    std::string out = "{";
    json::write_key(out, "phase");
    json::write_string(out, status.phase);
    out += ',';
    json::write_key(out, "detail");
    json::write_string(out, status.detail);
    out += '}';
    return out;
}

void set_broadcast_status(App& app, const std::string& phase, const std::string& detail) {
    {
        auto hold = app.broadcast.state.lock();
        if (!hold.poisoned()) {
            hold->phase = phase;
            hold->detail = detail;
        }
    }
    (void)app.shell.emit_to("main", status_event, serialize_broadcast_status({phase, detail}));
}

Result<BroadcastStatus> broadcast_connection(App& app) {
    auto hold = app.broadcast.state.lock_or("连接状态不可用");
    if (!hold) return std::move(hold).take_error();
    return BroadcastStatus{(*hold)->phase, (*hold)->detail};
}

Result<std::string> broadcast_drain(App& app) {
    std::deque<nlohmann::json> taken;
    {
        auto hold = app.broadcast.state.lock_or("广播队列不可用");
        if (!hold) return std::move(hold).take_error();
        taken.swap((*hold)->inbox);
    }
    nlohmann::json list = nlohmann::json::array();
    for (auto& message : taken) list.push_back(std::move(message));
    return write_json(list);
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

void keep_only_live_ended(std::deque<nlohmann::json>& inbox) {
    std::erase_if(inbox, [](const nlohmann::json& m) { return !has_type(m, "live-ended"); });
}

void purge_live_audio(std::deque<nlohmann::json>& inbox) {
    std::erase_if(inbox, [](const nlohmann::json& m) { return has_type(m, "pcm") || has_type(m, "live"); });
}

std::size_t count_queued_pcm(const std::deque<nlohmann::json>& inbox) {
    return static_cast<std::size_t>(std::count_if(inbox.begin(), inbox.end(), [](const nlohmann::json& m) { return has_type(m, "pcm"); }));
}

std::optional<std::size_t> find_first_queued_pcm(const std::deque<nlohmann::json>& inbox) {
    for (std::size_t i = 0; i < inbox.size(); ++i) {
        if (has_type(inbox[i], "pcm")) return i;
    }
    return std::nullopt;
}

void deliver_broadcast_message(App& app, nlohmann::json message) {
    const bool text = has_type(message, "text");
    const bool live = has_type(message, "live");
    if (text || live) {
        const std::int64_t limit = text ? 30'000 : 300'000;
        const std::int64_t ttl = ttl_of(message, limit);
        const std::int64_t lifetime = ttl < 1 ? 1 : std::min(ttl, limit);
        message[text ? "expires" : "until"] = now_ms() + lifetime;
    }
    bool show = live;
    if (text) {
        const auto display = message.find("display");
        show = display == message.end() || !display->is_boolean() || display->get<bool>();
    }
    if (text) {
        const auto id = message.find("id");
        if (id != message.end() && id->is_string()) broadcast_ack(app, id->get<std::string>(), "received");
    }
    {
        auto hold = app.broadcast.state.lock();
        if (!hold.poisoned()) {
            auto& inbox = hold->inbox;
            if (has_type(message, "live-ended")) purge_live_audio(inbox);
            if (has_type(message, "pcm")) {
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
    post_once(app, app.broadcast.wake_posted, [&app] { (void)app.shell.emit_to("broadcast", incoming_event, "null"); });
}

}  // namespace tessaline::broadcast
