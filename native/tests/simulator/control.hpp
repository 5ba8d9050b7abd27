#pragma once

// A plain-HTTP control port on 127.0.0.1 through which the end-to-end tests script a running
// simulator and read what it received (README.md lists the endpoints).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "simulator/simulator.hpp"

namespace tessaline::sim {

struct ControlContext {
    Simulator& simulator;
    std::filesystem::path ca_file;
    // Called by POST /shutdown.
    std::function<void()> shutdown;
};

// Serves control requests on `acceptor` until it is closed.
boost::asio::awaitable<void> serve_control(boost::asio::ip::tcp::acceptor& acceptor, ControlContext& context);

}  // namespace tessaline::sim
