#pragma once

// Inside the simulator: how an upgrade request on "/api/socket" becomes a channel connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "simulator/channel.hpp"

namespace tessaline::sim {

using TlsServerStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Accepts the upgrade and serves the connection until either side ends it. The ticket has
// been checked; refusing and stalling are the caller's.
boost::asio::awaitable<void> serve_channel(BroadcastChannel& channel, TlsServerStream stream,
                                           const boost::beast::http::request<boost::beast::http::string_body>& upgrade);

}  // namespace tessaline::sim
