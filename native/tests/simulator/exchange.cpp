/*
 * Builds answers and converts the exchange types to and from JSON. A scripted answer comes in
 * through answer_from_json(), which starts from the defaults in Answer, overlays the keys it finds
 * and reports malformed input as an error Result. A recorded request goes out through to_json().
 * Both directions write a header as a two-element array, not as an object key, so repeated names
 * survive.
 */
#include "simulator/exchange.hpp"

#include <boost/beast/core/string.hpp>

namespace tessaline::sim {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (boost::beast::iequals(h.name, name)) return h.value;
    }
    // Absent is kept apart from present but empty, which gives an empty string.
    return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += boost::beast::iequals(h.name, name) ? 1 : 0;
    return n;
}

Answer Answer::json(unsigned status, const nlohmann::json& body) {
    return Answer{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

Answer Answer::text(unsigned status, std::string body) {
    return Answer{.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(body)};
}

Answer Answer::redirect(unsigned status, std::string location) {
    return Answer{.status = status, .headers = {{"Location", std::move(location)}}};
}

nlohmann::json to_json(const RecordedRequest& request) {
    auto headers = nlohmann::json::array();
    for (const auto& h : request.headers) headers.push_back({h.name, h.value});
    return {
        {"method", request.method},           {"target", request.target}, {"path", request.path},
        {"headers", std::move(headers)},      {"body", request.body},     {"serverName", request.server_name},
    };
}

namespace {

// Uses at(), which throws on a missing element where [] would not; answer_from_json() turns that
// into an error.
std::vector<Header> headers_from_json(const nlohmann::json& pairs) {
    std::vector<Header> headers;
    for (const auto& pair : pairs) headers.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
    return headers;
}

}  // namespace

Result<Answer> answer_from_json(const nlohmann::json& json) {
    if (!json.is_object()) return make_error("an answer is a JSON object");
    Answer answer;
    try {
        answer.status = json.value("status", 200u);
        if (const auto it = json.find("json"); it != json.end()) {
            // Replaces the whole answer, so this has to run before the other fields are filled in;
            // only the status read above is carried over.
            answer = Answer::json(answer.status, *it);
        } else {
            answer.body = json.value("body", std::string());
        }
        // Replaces the list instead of adding to it: with "json" and "headers": [["X-A", "b"]],
        // the Content-Type set above is gone and X-A is the only header left.
        if (const auto it = json.find("headers"); it != json.end()) answer.headers = headers_from_json(*it);
        for (const auto& head : json.value("interim", nlohmann::json::array())) {
            answer.interim.push_back({.status = head.value("status", 100u),
                                      .headers = headers_from_json(head.value("headers", nlohmann::json::array()))});
        }
        answer.delay = std::chrono::milliseconds(json.value("delayMs", 0));
        answer.body_prefix = json.value("bodyPrefix", std::size_t{0});
        const auto delivery = json.value("delivery", std::string("whole"));
        if (delivery == "whole") {
            answer.delivery = Delivery::whole;
        } else if (delivery == "stall-body") {
            answer.delivery = Delivery::stall_body;
        } else if (delivery == "close-body") {
            answer.delivery = Delivery::close_body;
        } else if (delivery == "no-answer") {
            answer.delivery = Delivery::no_answer;
        } else {
            return make_error("unknown delivery: " + delivery);
        }
    } catch (const nlohmann::json::exception& e) {
        // A value of the wrong type, such as a text for "delayMs", ends up here.
        return make_error(std::string("invalid answer: ") + e.what());
    }
    return answer;
}

}  // namespace tessaline::sim
