#include "simulator/control.hpp"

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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Reply {
    unsigned status = 200;
    json body = json::object();
};

Reply bad_request(const std::string& text) { return {.status = 400, .body = {{"error", text}}}; }

Reply handle(const http::request<http::string_body>& request, ControlContext& context) {
    auto& sim = context.simulator;
    const std::string target(request.target());
    const auto method = request.method();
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
        auto answer = answer_from_json(body.value("answer", json::object()));
        if (!answer) return bad_request(answer.error());
        sim.set_answer(body["path"].get<std::string>(), std::move(*answer));
        return {};
    }
    if (target == "/answers" && method == http::verb::delete_) {
        if (body.contains("path") && body["path"].is_string()) {
            sim.clear_handler(body["path"].get<std::string>());
        } else {
            sim.clear_handlers();
        }
        return {};
    }
    if (target == "/shutdown" && method == http::verb::post) {
        context.shutdown();
        return {};
    }
    return {.status = 404, .body = {{"error", "no such control endpoint"}}};
}

asio::awaitable<void> serve_one(tcp::socket socket, ControlContext& context) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> request;
        auto [read_ec, read] = co_await http::async_read(stream, buffer, request, use_tuple);
        (void)read;
        if (read_ec) co_return;
        const auto reply = handle(request, context);
        http::response<http::string_body> response{http::int_to_status(reply.status), 11};
        response.set(http::field::content_type, "application/json");
        response.keep_alive(request.keep_alive());
        response.body() = reply.body.dump(-1, ' ', false, json::error_handler_t::replace);
        response.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
        (void)written;
        if (write_ec || !request.keep_alive()) co_return;
    }
}

}  // namespace

asio::awaitable<void> serve_control(tcp::acceptor& acceptor, ControlContext& context) {
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), serve_one(std::move(socket), context), asio::detached);
    }
}

}  // namespace tessaline::sim
