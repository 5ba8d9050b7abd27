/*
 * Runs an HTTPS server on the loopback addresses, on one thread of its own, that logs requests and
 * gives scripted answers. start() loads the certificate, opens the listeners and launches the
 * thread; accept() spawns one serve() per connection, which loops over record(), answer_for() and
 * deliver(), or hands the stream to open_channel(). A handler set for a path takes precedence over
 * the classroom. Handlers, log and connection count are shared with the threads that call
 * Simulator, under one mutex. After stop() a simulator cannot be started again, but its log can
 * still be read.
 */
#include "simulator/simulator.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "simulator/channel_session.hpp"
#include "net/use_tuple.hpp"

namespace tessaline::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Stream = TlsServerStream;

using net::use_tuple;
// A client that sends nothing for this long is gone.
constexpr auto idle_limit = std::chrono::seconds(60);
// 16 MiB (16 * 1048576 bytes); a larger body fails the read in serve(), which ends the connection
// without an answer.
constexpr std::uint64_t request_body_limit = 16u << 20;

RecordedRequest record(const http::request<http::string_body>& request, std::string server_name) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    // Without a '?' find() gives npos and substr() keeps the whole target; "/a?b=1" becomes "/a".
    recorded.path = recorded.target.substr(0, recorded.target.find('?'));
    for (const auto& field : request) recorded.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    recorded.body = request.body();
    recorded.server_name = std::move(server_name);
    return recorded;
}

// Gives the first value of a query key exactly as sent, without percent-decoding, and an empty
// string when the key is missing. For key "ticket" in "/api/socket?a=1&ticket=t7", the pair "a=1"
// is passed over and "t7" returned.
std::string query_value(const std::string& target, std::string_view key) {
    const auto query = target.find('?');
    if (query == std::string::npos) return {};
    std::size_t start = query + 1;
    while (start <= target.size()) {
        auto end = target.find('&', start);
        if (end == std::string::npos) end = target.size();
        const std::string_view pair(target.data() + start, end - start);
        // The '=' has to follow the key directly, or "tickets=1" would match "ticket".
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
            return std::string(pair.substr(key.size() + 1));
        }
        start = end + 1;
    }
    return {};
}

// Written by hand so that a test controls every byte: repeated and non-ASCII headers, a
// Content-Length that promises more than is sent.
std::string head_text(const Answer& answer) {
    const auto status_line = [](unsigned status) {
        return "HTTP/1.1 " + std::to_string(status) + " " +
               std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
    };
    std::string head;
    for (const auto& interim : answer.interim) {
        head += status_line(interim.status);
        for (const auto& h : interim.headers) head += h.name + ": " + h.value + "\r\n";
        head += "\r\n";
    }
    head += status_line(answer.status);
    // Set when the answer brings its own framing header; that one is then sent untouched, even if
    // it disagrees with the body.
    bool framed = false;
    for (const auto& h : answer.headers) {
        head += h.name + ": " + h.value + "\r\n";
        framed = framed || beast::iequals(h.name, "Content-Length") || beast::iequals(h.name, "Transfer-Encoding");
    }
    if (!framed) {
        // Counts the full answer, whatever the delivery: a body of 10 bytes, a fill of 4 written
        // 1000 times and a suffix of 2 give 4012. A body cut short by `body_prefix` still promises
        // its whole length.
        const auto size = answer.body.size() + answer.fill.size() * answer.fill_count + answer.suffix.size();
        head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    return head + "\r\n";
}

// An answer's fill and suffix, written a block at a time.
asio::awaitable<boost::system::error_code> write_fill(Stream& stream, const Answer& answer) {
    std::string block;
    // Copies of the fill that go into one block of about 64 KiB, and at least one when a single
    // fill is larger. A fill of 1000 bytes gives 65. An empty fill gives 0, which skips the loop
    // below and avoids dividing by zero.
    const std::size_t per_block = answer.fill.empty() ? 0 : std::max<std::size_t>(1, (64u << 10) / answer.fill.size());
    for (std::size_t i = 0; i < per_block; ++i) block += answer.fill;
    for (std::size_t left = per_block == 0 ? 0 : answer.fill_count; left > 0;) {
        // The last block may be partial: 200 fills at 65 per block go out as 65, 65, 65 and 5.
        const std::size_t times = std::min(left, per_block);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(block.data(), times * answer.fill.size()), use_tuple);
        (void)n;
        if (ec) co_return ec;
        left -= times;
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer.suffix), use_tuple);
    (void)n;
    co_return ec;
}

// Outside the coroutines: g++ 12 cannot take string literals in braced lists there.
Answer refusal(unsigned status, const char* text) { return Answer::json(status, {{"error", text}}); }

// Sends nothing and keeps the connection until the client leaves (or the simulator stops).
asio::awaitable<void> hold(Stream& stream) {
    // Without this the limit set for the write would end the stall after a minute.
    beast::get_lowest_layer(stream).expires_never();
    std::array<char, 256> sink{};
    while (true) {
        // Reading is how the client's leaving is noticed; what it sends meanwhile is thrown away.
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        (void)n;
        if (ec) co_return;
    }
}

}  // namespace

// The state behind Simulator and the coroutines that work on it. One thread runs `io`, so the
// coroutines never run at the same time as each other; the mutex is there for calls from other
// threads.
struct Simulator::Server {
    explicit Server(ServerIdentity server_identity) : identity(std::move(server_identity)) {}

    asio::awaitable<void> accept(tcp::acceptor& acceptor);
    asio::awaitable<void> serve(tcp::socket socket);
    // False when the connection is to end after it.
    asio::awaitable<bool> deliver(Stream& stream, const Answer& answer);
    // Serves an upgrade to the broadcast channel; the connection ends with it.
    asio::awaitable<void> open_channel(Stream stream, const RecordedRequest& request,
                                       const http::request<http::string_body>& upgrade);
    [[nodiscard]] bool has_handler(const std::string& path) const;
    Answer answer_for(const RecordedRequest& request);

    ServerIdentity identity;
    // Optional so that stop() can destroy the context while the rest of the server lives on. Empty
    // means stopped, and start() then refuses.
    std::optional<asio::io_context> io{std::in_place};
    ssl::context tls{ssl::context::tls_server};
    // accept() keeps a reference to its acceptor across suspensions, so each one needs an address
    // that does not move.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::thread thread;
    std::uint16_t port = 0;
    Classroom classroom;
    BroadcastChannel channel;

    // Guards handlers, log and connections.
    mutable std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::vector<RecordedRequest> log;
    // Counts connections accepted so far, not those open now; clear_requests() leaves it alone.
    std::size_t connections = 0;
};

asio::awaitable<void> Simulator::Server::accept(tcp::acceptor& acceptor) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // The acceptor was cancelled or closed. Other errors concern a single attempt, so the loop
        // goes on accepting after them.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;
        // Spawned, not awaited, so that a stalled or delayed connection does not hold up the next
        // one.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> Simulator::Server::serve(tcp::socket socket) {
    {
        const std::lock_guard lock(mutex);
        // Counted before the handshake, so a client that refuses the certificate shows up in
        // connections() though it leaves no entry in the log.
        ++connections;
    }
    Stream stream(beast::tcp_stream(std::move(socket)), tls);
    auto& tcp_layer = beast::get_lowest_layer(stream);

    // 1. TLS; the client may refuse our certificate here.
    tcp_layer.expires_after(idle_limit);
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (handshake_ec) co_return;
    // Null when the client sent no name. The text belongs to OpenSSL, hence the copy.
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    const std::string server_name = sni != nullptr ? sni : "";

    // Lives across requests: a read may already take in the first bytes of the next one. The
    // parser, in contrast, is good for one message and is made anew each time.
    beast::flat_buffer buffer;
    while (true) {
        // 2. One whole request, logged before it is answered.
        tcp_layer.expires_after(idle_limit);
        http::request_parser<http::string_body> parser;
        parser.body_limit(request_body_limit);
        auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
        (void)read;
        // Covers a client that left, the idle limit, malformed HTTP and a body over the limit; the
        // connection is dropped without an answer.
        if (read_ec) co_return;
        auto request = record(parser.get(), server_name);
        {
            const std::lock_guard lock(mutex);
            log.push_back(request);
        }

        // 3. The answer, or the broadcast channel.
        if (request.path == "/api/socket" && beast::websocket::is_upgrade(parser.get()) && !has_handler(request.path)) {
            // The stream is moved away here, so neither it nor `tcp_layer` may be used afterwards.
            // `request` and `parser` stay in this frame until the channel ends.
            co_await open_channel(std::move(stream), request, parser.get());
            co_return;
        }
        const auto answer = answer_for(request);
        if (!co_await deliver(stream, answer)) co_return;
        if (!parser.get().keep_alive()) {
            // Gives the TLS goodbye one second, so a client that never replies to it cannot keep
            // the connection open.
            tcp_layer.expires_after(std::chrono::seconds(1));
            co_await stream.async_shutdown(use_tuple);
            co_return;
        }
    }
}

// Waits out the delay, then writes as much of the answer as its delivery asks for. True only when
// a whole answer went out without an error; on false, serve() returns, and the stream it owns
// closes the connection.
asio::awaitable<bool> Simulator::Server::deliver(Stream& stream, const Answer& answer) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_never();
    if (answer.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
        co_await timer.async_wait(use_tuple);
    }
    // Leaving drops the connection without a word.
    if (answer.delivery == Delivery::no_answer) co_return false;

    const bool whole = answer.delivery == Delivery::whole;
    const auto head = head_text(answer);
    // substr() caps the count, so a `body_prefix` beyond the end sends the full body.
    const auto body = std::string_view(answer.body).substr(0, whole ? answer.body.size() : answer.body_prefix);
    const std::array buffers{asio::buffer(head), asio::buffer(body)};
    // Set after the delay, so a delay longer than the limit does not use it up. This one limit
    // covers the head, the body and the fill, as write_fill() sets none of its own.
    tcp_layer.expires_after(idle_limit);
    auto [write_ec, written] = co_await asio::async_write(stream, buffers, use_tuple);
    (void)written;
    if (write_ec) co_return false;
    if (whole && (answer.fill_count > 0 || !answer.suffix.empty())) {
        const auto fill_ec = co_await write_fill(stream, answer);
        if (fill_ec) co_return false;
    }
    if (whole) co_return true;
    if (answer.delivery == Delivery::close_body) co_return false;

    // A stalled body: hold the connection until the client gives up (or the simulator stops).
    co_await hold(stream);
    co_return false;
}

// Owns the stream, so each return closes the connection. The ticket is checked first: without a
// valid one the client gets 401, even when the channel is set to refuse with 403 or to stall.
asio::awaitable<void> Simulator::Server::open_channel(Stream stream, const RecordedRequest& request,
                                                      const http::request<http::string_body>& upgrade) {
    if (!classroom.has_ticket(query_value(request.target, "ticket"))) {
        co_await deliver(stream, refusal(401, "登记无效"));
        co_return;
    }
    switch (channel.options().upgrade) {
        case Upgrade::refuse:
            co_await deliver(stream, refusal(403, "拒绝连接"));
            co_return;
        case Upgrade::stall:
            co_await hold(stream);
            co_return;
        case Upgrade::accept:
            co_await serve_channel(channel, std::move(stream), upgrade);
            co_return;
    }
}

bool Simulator::Server::has_handler(const std::string& path) const {
    const std::lock_guard lock(mutex);
    return handlers.contains(path);
}

// Looks up by path without the query, so a handler for "/a" also answers "/a?x=1".
Answer Simulator::Server::answer_for(const RecordedRequest& request) {
    Handler handler;
    {
        const std::lock_guard lock(mutex);
        // The handler is copied under the lock and called after its release. It may therefore call
        // set_handler() or requests() itself, which would deadlock on this mutex otherwise.
        if (const auto it = handlers.find(request.path); it != handlers.end()) handler = it->second;
    }
    if (!handler) return classroom.answer(request);
    try {
        return handler(request);
    } catch (const std::exception& e) {
        // The exception text travels in the answer, so the test sees why its handler failed
        // instead of a dropped connection.
        return Answer::text(500, std::string("simulator handler failed: ") + e.what());
    }
}

Simulator::Simulator(ServerIdentity identity) : server_(std::make_unique<Server>(std::move(identity))) {}

// A std::thread destroyed while still joinable ends the program, so the server must be stopped
// before its members go.
Simulator::~Simulator() { stop(); }

// Everything is prepared on the caller's thread; the server thread starts last, so it sees the
// finished state without locking.
Result<void> Simulator::start(std::uint16_t port) {
    auto& s = *server_;
    if (s.thread.joinable() || !s.io) return make_error("the simulator runs already");

    boost::system::error_code ec;
    s.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    // Any key a test gives it, weak ones too: what a client accepts is the client's to decide.
    SSL_CTX_set_security_level(s.tls.native_handle(), 0);
    s.tls.use_certificate_chain(asio::buffer(s.identity.certificate_pem), ec);
    if (!ec) s.tls.use_private_key(asio::buffer(s.identity.private_key_pem), ssl::context::pem, ec);
    if (ec) return make_error("could not load the server certificate: " + ec.message());

    // Opens one listener and keeps it only if every step worked; otherwise the local acceptor
    // closes on return.
    const auto listen = [&](const tcp::endpoint& endpoint) -> Result<void> {
        auto acceptor = std::make_unique<tcp::acceptor>(*s.io);
        boost::system::error_code listen_ec;
        (void)acceptor->open(endpoint.protocol(), listen_ec);
        // Keeps this socket to IPv6, as IPv4 has its own acceptor on the same port.
        if (!listen_ec && endpoint.address().is_v6()) (void)acceptor->set_option(asio::ip::v6_only(true), listen_ec);
        if (!listen_ec) (void)acceptor->set_option(tcp::acceptor::reuse_address(true), listen_ec);
        if (!listen_ec) (void)acceptor->bind(endpoint, listen_ec);
        if (!listen_ec) (void)acceptor->listen(asio::socket_base::max_listen_connections, listen_ec);
        if (listen_ec) return make_error("could not listen on " + endpoint.address().to_string() + ": " + listen_ec.message());
        s.acceptors.push_back(std::move(acceptor));
        return success();
    };
    if (auto v4 = listen({asio::ip::make_address("127.0.0.1"), port}); !v4) return v4;
    // With port 0 the system has picked one by now; it is read back so that the ::1 listener,
    // base_url() and the channel address all use the same number.
    s.port = s.acceptors.front()->local_endpoint().port();
    // ::1 as well where the machine has IPv6; "localhost" may name either.
    (void)listen({asio::ip::make_address("::1"), s.port});

    s.classroom.set_channel_address("localhost", s.port);
    // Spawned before the thread starts, since run() returns at once when there is no work.
    for (auto& acceptor : s.acceptors) asio::co_spawn(*s.io, s.accept(*acceptor), asio::detached);
    s.thread = std::thread([&s] { s.io->run(); });
    return success();
}

// May be called repeatedly: once `io` is gone it does nothing. It must not be called from a
// handler, which runs on the very thread joined here.
void Simulator::stop() {
    auto& s = *server_;
    if (!s.io) return;
    s.io->stop();
    // After the join no coroutine is running, so the objects they refer to can be taken down.
    if (s.thread.joinable()) s.thread.join();
    // Acceptors belong to the context and have to go before it.
    s.acceptors.clear();
    // Destroying the context ends every coroutine and closes their connections.
    s.io.reset();
}

std::uint16_t Simulator::port() const { return server_->port; }

std::string Simulator::base_url() const { return "https://localhost:" + std::to_string(server_->port); }

Classroom& Simulator::classroom() { return server_->classroom; }

BroadcastChannel& Simulator::channel() { return server_->channel; }

void Simulator::set_handler(const std::string& path, Handler handler) {
    const std::lock_guard lock(server_->mutex);
    server_->handlers[path] = std::move(handler);
}

// The answer is stored in the handler and copied out for each request, so it repeats until
// replaced or cleared.
void Simulator::set_answer(const std::string& path, Answer answer) {
    set_handler(path, [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void Simulator::clear_handler(const std::string& path) {
    const std::lock_guard lock(server_->mutex);
    server_->handlers.erase(path);
}

void Simulator::clear_handlers() {
    const std::lock_guard lock(server_->mutex);
    server_->handlers.clear();
}

// Returns a copy taken under the lock, which stays unchanged while further requests arrive.
std::vector<RecordedRequest> Simulator::requests() const {
    const std::lock_guard lock(server_->mutex);
    return server_->log;
}

void Simulator::clear_requests() {
    const std::lock_guard lock(server_->mutex);
    server_->log.clear();
}

std::size_t Simulator::connections() const {
    const std::lock_guard lock(server_->mutex);
    return server_->connections;
}

}  // namespace tessaline::sim
