#pragma once

// The classroom-service simulator: an HTTPS server on loopback (127.0.0.1, and ::1 when the
// machine has it) that answers as the service does (Classroom) unless a test has put a
// handler or a canned answer on a path, and logs every request it reads. The broadcast
// channel (WebSocket over TLS) shares its port.
//
//     auto authority = TestAuthority::create();            // once; SSL_CERT_FILE names its file
//     Simulator sim(*authority->issue());
//     sim.start();                                         // any free port
//     sim.set_answer("/api/desktop/menu", Answer::json(500, {{"error", "维护中"}}));
//     … api_request(sim.base_url(), …) …
//     sim.requests();                                      // what arrived, in order
//
// It runs on a thread of its own; every member may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "simulator/channel.hpp"
#include "simulator/classroom.hpp"
#include "simulator/exchange.hpp"
#include "simulator/test_authority.hpp"

namespace tessaline::sim {

class Simulator {
public:
    explicit Simulator(ServerIdentity identity);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens on `port` (0: any free port) and starts serving; once per simulator.
    [[nodiscard]] Result<void> start(std::uint16_t port = 0);
    // Closes every connection, stalled ones included; the log stays readable.
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    // "https://localhost:<port>", the base URL a test build of the client uses.
    [[nodiscard]] std::string base_url() const;

    // The modelled service; its channel addresses point at this simulator.
    [[nodiscard]] Classroom& classroom();

    // The broadcast channel at "/api/socket": opens for tickets that "/api/connect" handed out.
    [[nodiscard]] BroadcastChannel& channel();

    // Put in front of the service for one path (the target without its query), any method.
    void set_handler(const std::string& path, Handler handler);
    void set_answer(const std::string& path, Answer answer);
    void clear_handler(const std::string& path);
    void clear_handlers();

    // Every request read to its end, in arrival order.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    void clear_requests();
    // TCP connections accepted so far (also those that never sent a request).
    [[nodiscard]] std::size_t connections() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace tessaline::sim
