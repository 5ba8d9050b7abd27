/*
 * Runs an HTTP interface through which a test inspects and steers the simulator with JSON.
 * serve_control() accepts connections and spawns serve_one() for each, which reads requests in
 * turn, passes them to handle() and writes the Reply back as JSON. handle() picks an action by
 * target and method and calls the simulator, its classroom or its channel; the helpers translate
 * between JSON and the channel's types. The simulator's state is reached through ControlContext,
 * held by reference, so it must outlive the coroutines.
 */
#include "simulator/control.hpp"
#include "net/use_tuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace tessaline::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;

using net::use_tuple;

// The defaults are a success with an empty object, which is what a bare `return {}` in handle()
// answers.
struct Reply {
    unsigned status = 200;
    json body = json::object();
};

Reply bad_request(const std::string& text) { return {.status = 400, .body = {{"error", text}}}; }

const char* kind_name(FrameKind kind) {
    switch (kind) {
        case FrameKind::text: return "text";
        case FrameKind::binary: return "binary";
        case FrameKind::ping: return "ping";
        case FrameKind::pong: return "pong";
        case FrameKind::close: return "close";
    }
    return "";
}

json channel_state(const BroadcastChannel& channel) {
    auto frames = json::array();
    for (const auto& frame : channel.frames()) {
        json entry = {{"connection", frame.connection}, {"kind", kind_name(frame.kind)}};
        // Binary payloads become number arrays because JSON strings hold Unicode text, not
        // arbitrary bytes.
        if (frame.kind == FrameKind::binary) {
            auto bytes = json::array();
            // Going through unsigned char keeps byte 0xFF at 255 where plain char is signed and
            // would give -1.
            for (const char c : frame.payload) bytes.push_back(static_cast<unsigned char>(c));
            entry["bytes"] = std::move(bytes);
        } else {
            entry["payload"] = frame.payload;
        }
        frames.push_back(std::move(entry));
    }
    return {{"open", channel.open_connections()}, {"opened", channel.opened()}, {"frames", std::move(frames)}};
}

// Works on a copy of the current options: keys missing from the body keep their value, and an
// error returns before the caller has stored anything.
tessaline::Result<ChannelOptions> channel_options(ChannelOptions options, const json& body) {
    if (const auto it = body.find("upgrade"); it != body.end()) {
        if (*it == "accept") {
            options.upgrade = Upgrade::accept;
        } else if (*it == "refuse") {
            options.upgrade = Upgrade::refuse;
        } else if (*it == "stall") {
            options.upgrade = Upgrade::stall;
        } else {
            return tessaline::make_error("upgrade is \"accept\", \"refuse\" or \"stall\"");
        }
    }
    // The pointers lead into the local `options`, so writing through `flag` changes the copy
    // returned below.
    for (const auto& [key, flag] : {std::pair{"sendReady", &options.send_ready},
                                    {"answerHeartbeats", &options.answer_heartbeats},
                                    {"keepReading", &options.keep_reading}}) {
        if (const auto it = body.find(key); it != body.end()) {
            if (!it->is_boolean()) return tessaline::make_error(std::string(key) + " is true or false");
            *flag = it->get<bool>();
        }
    }
    return options;
}

// One of {"text"}, {"json"}, {"bytes": [0..255, …]}, {"size": n} (n bytes of a pattern),
// {"ping"}, {"close": true}, {"drop": true}; text, json and ping with "repeat": n go n times.
tessaline::Result<std::size_t> send_to_channel(BroadcastChannel& channel, const json& body) {
    // Anything but a non-negative integer counts as 1, be it missing, -1 or "3". A repeat of 0 is
    // queued but writes no frame.
    const std::size_t repeat = body.contains("repeat") && body["repeat"].is_number_unsigned() ? body["repeat"].get<std::size_t>() : 1;
    // The first form that matches wins: a body with both "text" and "close" sends the text and
    // closes nothing.
    if (body.contains("text") && body["text"].is_string()) {
        return channel.send_repeated(FrameKind::text, body["text"].get<std::string>(), repeat);
    }
    if (body.contains("json")) {
        return channel.send_repeated(FrameKind::text, body["json"].dump(-1, ' ', false, json::error_handler_t::replace), repeat);
    }
    if (body.contains("bytes") && body["bytes"].is_array()) {
        std::string bytes;
        for (const auto& b : body["bytes"]) {
            // One bad entry, such as -1 or 1.5, fails the request before anything is sent.
            if (!b.is_number_unsigned() || b.get<unsigned>() > 255) return tessaline::make_error("bytes are numbers 0 to 255");
            bytes.push_back(static_cast<char>(b.get<unsigned>()));
        }
        return channel.send_binary(std::move(bytes));
    }
    if (body.contains("size") && body["size"].is_number_unsigned()) {
        std::string bytes(body["size"].get<std::size_t>(), '\0');
        // Values run from 0 to 250 and start over: byte 250 is 250, byte 251 is 0. As 251 does not
        // divide powers of two, blocks of such sizes start differently; byte 65536 is 25, not 0.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
        return channel.send_binary(std::move(bytes));
    }
    if (body.contains("ping") && body["ping"].is_string()) {
        return channel.send_repeated(FrameKind::ping, body["ping"].get<std::string>(), repeat);
    }
    // value() throws when the body is no object or the entry is no boolean; serve_one() turns that
    // into a 400.
    if (body.value("close", false)) return channel.close();
    if (body.value("drop", false)) return channel.drop();
    return tessaline::make_error("expected one of text, json, bytes, size, ping, close, drop");
}

// The target is compared whole, query included, so "/state?x=1" ends in the 404 below, as does a
// known target with another method. Exceptions may leave this function, since serve_one() catches
// them.
Reply handle(const http::request<http::string_body>& request, ControlContext& context) {
    auto& sim = context.simulator;
    const std::string target(request.target());
    const auto method = request.method();
    // An empty body stands for {}, so endpoints that need no input work without one. Malformed
    // JSON comes back as a discarded value instead of an exception.
    const auto body = request.body().empty() ? json::object() : json::parse(request.body(), nullptr, false);
    if (body.is_discarded()) return bad_request("the body is not JSON");

    if (target == "/state" && method == http::verb::get) {
        return {.body = {{"port", sim.port()},
                         {"baseUrl", sim.base_url()},
                         {"caFile", context.ca_file.string()},
                         {"connections", sim.connections()}}};
    }
    if (target == "/requests" && method == http::verb::get) {
        auto list = json::array();
        for (const auto& r : sim.requests()) list.push_back(to_json(r));
        return {.body = std::move(list)};
    }
    if (target == "/requests" && method == http::verb::delete_) {
        sim.clear_requests();
        return {};
    }
    if (target == "/script" && method == http::verb::put) {
        if (auto loaded = sim.classroom().load_script(body); !loaded) return bad_request(loaded.error());
        return {};
    }
    if (target == "/menu" && method == http::verb::put) {
        if (!body.contains("codeId") || !body["codeId"].is_string() || !body.contains("menu")) {
            return bad_request("expected {\"codeId\", \"menu\"}");
        }
        // The menu is taken as any JSON value; the 404 means that no account has this code id.
        if (!sim.classroom().set_menu(body["codeId"].get<std::string>(), body["menu"])) return {.status = 404, .body = {{"error", "no such account"}}};
        return {};
    }
    if (target == "/refuse-menu" && method == http::verb::put) {
        if (!body.contains("refuse") || !body["refuse"].is_boolean()) return bad_request("expected {\"refuse\": true|false}");
        sim.classroom().refuse_menu(body["refuse"].get<bool>());
        return {};
    }
    if (target == "/sessions" && method == http::verb::post) {
        if (!body.contains("codeId") || !body["codeId"].is_string()) return bad_request("expected {\"codeId\"}");
        const auto cookie = sim.classroom().open_session(body["codeId"].get<std::string>());
        if (!cookie) return {.status = 404, .body = {{"error", "no such account"}}};
        return {.body = {{"cookie", *cookie}}};
    }
    if (target == "/sessions" && method == http::verb::delete_) {
        sim.classroom().end_sessions();
        return {};
    }
    if (target == "/registrations" && method == http::verb::get) {
        auto list = json::array();
        for (const auto& r : sim.classroom().registrations()) {
            list.push_back({{"codeId", r.code_id}, {"deviceId", r.device_id}, {"name", r.name}, {"ticket", r.ticket}});
        }
        return {.body = std::move(list)};
    }
    if (target == "/answers" && method == http::verb::put) {
        if (!body.contains("path") || !body["path"].is_string()) return bad_request("expected {\"path\", \"answer\"}");
        // The answer is parsed before set_answer(), so a bad one leaves the path's present
        // handling alone.
        auto answer = answer_from_json(body.value("answer", json::object()));
        if (!answer) return bad_request(answer.error());
        sim.set_answer(body["path"].get<std::string>(), std::move(*answer));
        return {};
    }
    if (target == "/answers" && method == http::verb::delete_) {
        // Without a string "path" every handler is cleared, not none.
        if (body.contains("path") && body["path"].is_string()) {
            sim.clear_handler(body["path"].get<std::string>());
        } else {
            sim.clear_handlers();
        }
        return {};
    }
    if (target == "/channel" && method == http::verb::get) {
        return {.body = channel_state(sim.channel())};
    }
    if (target == "/channel/frames" && method == http::verb::delete_) {
        sim.channel().clear_frames();
        return {};
    }
    if (target == "/channel/options" && method == http::verb::put) {
        // Starts from the current options, so a body of {"sendReady": false} leaves the other
        // settings as they are.
        auto options = channel_options(sim.channel().options(), body);
        if (!options) return bad_request(options.error());
        sim.channel().set_options(*options);
        return {};
    }
    if (target == "/channel/send" && method == http::verb::post) {
        auto sent = send_to_channel(sim.channel(), body);
        if (!sent) return bad_request(sent.error());
        // The number of connections whose outbox took the entry, which can be 0 and is still a
        // success.
        return {.body = {{"sent", *sent}}};
    }
    if (target == "/shutdown" && method == http::verb::post) {
        // The reply is written only after this call has returned.
        context.shutdown();
        return {};
    }
    return {.status = 404, .body = {{"error", "no such control endpoint"}}};
}

asio::awaitable<void> serve_one(tcp::socket socket, ControlContext& context) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, as it may already hold the start of the next one; the request itself
    // is new each round so that no old fields or body remain.
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> request;
        auto [read_ec, read] = co_await http::async_read(stream, buffer, request, use_tuple);
        (void)read;
        if (read_ec) co_return;
        Reply reply;
        // Without the catch an exception would end the coroutine and the client would get no
        // answer.
        try {
            reply = handle(request, context);
        } catch (const std::exception& e) {
            reply = bad_request(e.what());
        }
        http::response<http::string_body> response{http::int_to_status(reply.status), 11};
        response.set(http::field::content_type, "application/json");
        response.keep_alive(request.keep_alive());
        // A recorded ping or close payload may hold bytes that are not UTF-8. Strict dumping would
        // throw on them, outside the try above; this mode writes replacement characters instead.
        response.body() = reply.body.dump(-1, ' ', false, json::error_handler_t::replace);
        // Sets Content-Length from the body, so it has to follow the assignment.
        response.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
        (void)written;
        if (write_ec || !request.keep_alive()) co_return;
    }
}

}  // namespace

// Closing or cancelling the acceptor aborts the pending accept and ends the loop; after other
// errors it goes on accepting while the acceptor is open.
asio::awaitable<void> serve_control(tcp::acceptor& acceptor, ControlContext& context) {
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        // Spawned rather than awaited, so a connection kept alive does not hold up the next
        // accept.
        asio::co_spawn(acceptor.get_executor(), serve_one(std::move(socket), context), asio::detached);
    }
}

}  // namespace tessaline::sim
