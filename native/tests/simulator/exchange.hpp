#pragma once

// What the simulator received and what it answers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessaline::sim {

struct Header {
    std::string name{};
    std::string value{};

    bool operator==(const Header&) const = default;
};

// One request as it arrived.
struct RecordedRequest {
    std::string method{};
    // Path and query as sent.
    std::string target{};
    // The target without its query.
    std::string path{};
    // Every header in the order sent, names as written.
    std::vector<Header> headers{};
    std::string body{};
    // The name the client asked for in the TLS handshake (SNI); empty when it named none.
    std::string server_name{};

    // The first value of a header; the name compares without case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] std::size_t count(std::string_view name) const;
};

// How an answer leaves the simulator.
enum class Delivery {
    whole,       // head and body
    stall_body,  // head and `body_prefix` bytes of the body, then nothing until the client leaves
    close_body,  // head and `body_prefix` bytes of the body, then the connection is closed
    no_answer,   // the connection is closed without an answer
};

// A head the service sends before its answer (100 Continue, 103 Early Hints): status line and
// headers, no body.
struct InterimHead {
    unsigned status = 100;
    std::vector<Header> headers{};
};

struct Answer {
    // Sent first, in order, on the same connection.
    std::vector<InterimHead> interim{};
    unsigned status = 200;
    // Sent as given, in order (several Set-Cookie headers, bytes outside ASCII). Content-Length
    // of the whole body is added unless given here, or Transfer-Encoding is.
    std::vector<Header> headers{};
    std::string body{};
    // Waited before the head is sent.
    std::chrono::milliseconds delay{0};
    Delivery delivery = Delivery::whole;
    std::size_t body_prefix = 0;
    // Delivered whole only: after `body`, `fill` written `fill_count` times, then `suffix`; an
    // answer of hundreds of megabytes that the simulator never holds.
    std::string fill{};
    std::size_t fill_count = 0;
    std::string suffix{};

    // A compact JSON body with its content type.
    [[nodiscard]] static Answer json(unsigned status, const nlohmann::json& body);
    [[nodiscard]] static Answer text(unsigned status, std::string body);
    [[nodiscard]] static Answer redirect(unsigned status, std::string location);
};

// Called on the simulator's thread for each request to its path.
using Handler = std::function<Answer(const RecordedRequest&)>;

// JSON forms for the control interface and script files.
// A request: {"method","target","path","headers":[[name,value],…],"body","serverName"}; its
// texts are the bytes received, so write it with error_handler_t::replace.
[[nodiscard]] nlohmann::json to_json(const RecordedRequest& request);
// An answer: {"interim": [{"status", "headers"}, …], "status", "headers":[[name,value],…], "body"
// (text) or "json" (any value), "delayMs", "delivery": "whole"|"stall-body"|"close-body"|"no-answer",
// "bodyPrefix"}; all optional.
[[nodiscard]] Result<Answer> answer_from_json(const nlohmann::json& json);

}  // namespace tessaline::sim
