/*
 * Sends requests through api_request to a local TLS simulator and checks both what the server
 * received and what the caller gets back. A helper drives the coroutine to its end on two threads,
 * so a test sees a plain blocking call. The fixture starts a simulator with a certificate from the
 * trusted test authority, or with one that a derived fixture passes in, and a test sets the answer
 * for a path before it sends. In the failures checked here, an ApiError carries a status only if
 * the head of an answer had arrived.
 */
#include "service/api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "net/websocket_client.hpp"
#include "simulator/simulator.hpp"
#include "simulator/test_authority.hpp"
#include "simulator/trusted_authority.hpp"
#include "support/sandbox.hpp"
#include "support/json.hpp"

namespace tessaline::service {
namespace {

using sim::Answer;
using sim::Delivery;
using sim::Header;
using sim::Simulator;
using sim::TestAuthority;
using Headers = std::vector<Header>;

TESSALINE_TRUST_TEST_AUTHORITY();

// On two threads, as the program's runtime has them: the exchange may not count on one.
ApiResult run(std::string base_url, ApiRequest request) {
    // The callback writes the result on one of the two threads, and it is read only after both
    // have finished, so it needs no lock.
    boost::asio::io_context io;
    std::optional<ApiResult> result;
    boost::asio::co_spawn(io, api_request(std::move(base_url), std::move(request)),
                          [&](std::exception_ptr failure, ApiResult value) {
                              if (!failure) result = std::move(value);
                          });
    // Started after co_spawn, because run returns at once on a context that has no work.
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    // An exception in the coroutine leaves the result empty. It becomes an error with a text of
    // its own, so the test fails with a readable message.
    if (!result) return ApiError{.status = std::nullopt, .message = "api_request threw"};
    return std::move(*result);
}

// An empty cookie stands for none: the request then has no Cookie header, as the first header case
// checks.
ApiRequest get(std::string path, std::string cookie = "") {
    return {.method = Method::get, .path = std::move(path), .cookie = std::move(cookie), .body = std::nullopt};
}

// Without a body the request still says Content-Length 0, but has no Content-Type.
ApiRequest post(std::string path, std::string cookie, std::optional<nlohmann::json> body) {
    return {.method = Method::post, .path = std::move(path), .cookie = std::move(cookie), .body = std::move(body)};
}

// Orders a copy by name and then by value, so that two lists compare without regard to order,
// while a missing, extra or repeated header still shows.
Headers sorted(Headers headers) {
    std::sort(headers.begin(), headers.end(),
              [](const Header& a, const Header& b) { return std::tie(a.name, a.value) < std::tie(b.name, b.value); });
    return headers;
}

class ApiRequestTest : public ::testing::Test {
protected:
    // The identity is fixed when the simulator is built, so a derived fixture has to choose it in
    // its constructor and cannot wait for SetUp.
    explicit ApiRequestTest(std::optional<sim::ServerIdentity> identity = std::nullopt)
        : sim_(identity ? std::move(*identity) : sim::TrustedAuthority::get().issue().value()) {}

    // GoogleTest builds a new fixture for each test, so answers set in one test do not reach
    // another.
    void SetUp() override { ASSERT_TRUE(sim_.start().ok()); }

    [[nodiscard]] ApiResult request(ApiRequest request) { return run(sim_.base_url(), std::move(request)); }

    // The port belongs in the Host value because it is not the default one of HTTPS.
    [[nodiscard]] std::string host() const { return "localhost:" + std::to_string(sim_.port()); }

    Simulator sim_;
};

TEST_F(ApiRequestTest, SendsExactlyTheNamedHeaders) {
    const std::string cookie = "__Host-ts_session=abc-123";
    const struct {
        std::string name;
        ApiRequest request;
        std::string method;
        Headers headers;  // besides Host, Accept and Origin
        // Content-Length counts bytes: the JSON body in the last case has 50 characters but 54
        // bytes, as its two Chinese characters take three bytes each in UTF-8.
        std::string body;
    } cases[] = {
        {.name = "GET without a cookie has no Cookie header and no body headers",
         .request = get("/api/desktop/menu"),
         .method = "GET",
         .headers = {},
         .body = ""},
        {.name = "a stored cookie is the whole Cookie header, unchanged",
         .request = get("/api/desktop/menu", cookie),
         .method = "GET",
         .headers = {{"Cookie", cookie}},
         .body = ""},
        {.name = "POST without a body says Content-Length 0 and no Content-Type",
         .request = post("/api/logout", cookie, std::nullopt),
         .method = "POST",
         .headers = {{"Cookie", cookie}, {"Content-Length", "0"}},
         .body = ""},
        {.name = "a JSON body is compact, with sorted keys, and typed",
         .request = post("/api/connect", cookie,
                         nlohmann::json{{"role", "receiver"}, {"name", "教室 1"}, {"deviceId", "d-1"}}),
         .method = "POST",
         .headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}, {"Content-Length", "54"}},
         .body = R"({"deviceId":"d-1","name":"教室 1","role":"receiver"})"},
    };
    for (const auto& c : cases) {
        // One simulator serves the whole table, so the log is emptied for the count of 1 to hold
        // in each turn.
        sim_.clear_requests();
        const auto path = c.request.path;
        (void)request(c.request);

        const auto log = sim_.requests();
        ASSERT_EQ(log.size(), 1u) << c.name;
        const auto& received = log.front();
        EXPECT_EQ(received.method, c.method) << c.name;
        EXPECT_EQ(received.target, path) << c.name;
        // The name stands without the port here, unlike in the Host header.
        EXPECT_EQ(received.server_name, "localhost") << c.name;
        Headers expected = c.headers;
        expected.push_back({"Host", host()});
        expected.push_back({"Accept", "*/*"});
        expected.push_back({"Origin", sim_.base_url()});
        // The whole set is compared, so a header that the HTTP library added by itself, such as
        // User-Agent, would fail the case.
        EXPECT_EQ(sorted(received.headers), sorted(expected)) << c.name;
        EXPECT_EQ(received.body, c.body) << c.name;
    }
}

// A body that cannot be parsed does not fail a 200 answer; the result is then an empty object.
// From a refusal only a string under "error" is taken over, even an empty one. A number there,
// plain text or no body gives the fixed message.
TEST_F(ApiRequestTest, ReadsTheAnswer) {
    const struct {
        std::string name;
        Answer answer;
        std::optional<nlohmann::json> json{};   // a success with this body
        std::optional<std::uint16_t> status{};  // else a failure with this status …
        std::string message{};                  // … and message
    } cases[] = {
        {.name = "a JSON object",
         .answer = Answer::json(200, {{"codeId", "c"}}),
         .json = nlohmann::json{{"codeId", "c"}}},
        {.name = "any JSON value, white space around it",
         .answer = Answer::text(201, " \n[1, \"a\"]\t"),
         .json = nlohmann::json::array({1, "a"})},
        {.name = "an empty body is an empty object",
         .answer = Answer::text(200, ""),
         .json = nlohmann::json::object()},
        {.name = "a body that is not JSON is an empty object",
         .answer = Answer::text(200, "<html>ok</html>"),
         .json = nlohmann::json::object()},
        {.name = "JSON with something after it is not JSON",
         .answer = Answer::text(200, R"({"a":1} x)"),
         .json = nlohmann::json::object()},
        {.name = "a refusal gives its error text",
         .answer = Answer::json(400, {{"error", "激活码无效"}}),
         .status = 400,
         .message = "激活码无效"},
        {.name = "an empty error text stays empty",
         .answer = Answer::json(400, {{"error", ""}}),
         .status = 400,
         .message = ""},
        {.name = "an error that is a number",
         .answer = Answer::json(400, {{"error", 5}}),
         .status = 400,
         .message = "服务器请求失败"},
        {.name = "a plain-text refusal",
         .answer = Answer::text(400, "bad request"),
         .status = 400,
         .message = "服务器请求失败"},
        {.name = "a server error without a body",
         .answer = Answer::text(503, ""),
         .status = 503,
         .message = "服务器请求失败"},
    };
    for (const auto& c : cases) {
        sim_.set_answer("/api/desktop/menu", c.answer);
        const auto result = request(get("/api/desktop/menu", "ts_session=x"));
        if (c.json) {
            // The text after the assertion is built only when it fails, and then the variant does
            // hold an ApiError; std::get for the wrong alternative would throw.
            ASSERT_TRUE(std::holds_alternative<ApiResponse>(result)) << c.name << ": " << std::get<ApiError>(result).message;
            EXPECT_EQ(test::tree(std::get<ApiResponse>(result).json), *c.json) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<ApiError>(result)) << c.name;
            EXPECT_EQ(std::get<ApiError>(result).status, c.status) << c.name;
            EXPECT_EQ(std::get<ApiError>(result).message, c.message) << c.name;
        }
    }
}

TEST_F(ApiRequestTest, DoesNotFollowARedirect) {
    sim_.set_answer("/api/desktop/menu", Answer::redirect(302, sim_.base_url() + "/elsewhere"));
    // The target has a good answer, so a client that followed the redirect would succeed and leave
    // a second request in the log.
    sim_.set_answer("/elsewhere", Answer::json(200, {{"codeId", "c"}}));

    const auto result = request(get("/api/desktop/menu", "ts_session=x"));

    ASSERT_TRUE(std::holds_alternative<ApiError>(result));
    EXPECT_EQ(std::get<ApiError>(result).status, 302);
    EXPECT_EQ(std::get<ApiError>(result).message, "服务器请求失败");
    ASSERT_EQ(sim_.requests().size(), 1u);
    EXPECT_EQ(sim_.requests().front().path, "/api/desktop/menu");
}

// Only the first Set-Cookie counts. If it holds non-ASCII bytes the result has no cookie at all,
// and the next header does not take its place.
TEST_F(ApiRequestTest, HandsOnOnlyThePlainFirstSetCookie) {
    const struct {
        std::string name;
        Headers headers;
        // No value means that there was no usable header, while an empty string means a header
        // with an empty value; the table keeps the two apart.
        std::optional<std::string> set_cookie;
    } cases[] = {
        {.name = "none", .headers = {}, .set_cookie = std::nullopt},
        {.name = "the first of two",
         .headers = {{"Set-Cookie", "ts_session=first; Path=/"}, {"Set-Cookie", "ts_session=second"}},
         .set_cookie = "ts_session=first; Path=/"},
        {.name = "a non-ASCII first one hides the plain second one",
         .headers = {{"Set-Cookie", "ts_session=caf\xC3\xA9"}, {"Set-Cookie", "ts_session=plain"}},
         .set_cookie = std::nullopt},
        {.name = "a tab is plain text", .headers = {{"Set-Cookie", "a=b;\tPath=/"}}, .set_cookie = "a=b;\tPath=/"},
        {.name = "an empty value", .headers = {{"Set-Cookie", ""}}, .set_cookie = ""},
    };
    for (const auto& c : cases) {
        auto answer = Answer::json(200, {{"code", "c"}});
        // Added in the table's order, because the order decides which Set-Cookie is the first.
        answer.headers.insert(answer.headers.end(), c.headers.begin(), c.headers.end());
        sim_.set_answer("/api/activate", answer);

        const auto result = request(post("/api/activate", "", nlohmann::json{{"code", "TS-1"}}));

        ASSERT_TRUE(std::holds_alternative<ApiResponse>(result)) << c.name;
        EXPECT_EQ(std::get<ApiResponse>(result).setCookie, c.set_cookie) << c.name;
    }
}

TEST_F(ApiRequestTest, LosingTheConnectionKeepsTheStatusOnlyOnceTheHeadArrived) {
    const struct {
        std::string name;
        Delivery delivery;
        std::optional<std::uint16_t> status;
        std::string message;
    } cases[] = {
        {.name = "closed without an answer",
         .delivery = Delivery::no_answer,
         .status = std::nullopt,
         .message = "connection closed before the answer"},
        {.name = "closed in the middle of the body",
         .delivery = Delivery::close_body,
         .status = 200,
         .message = "connection closed before the end of the answer"},
    };
    for (const auto& c : cases) {
        auto answer = Answer::json(200, {{"items", nlohmann::json::array()}, {"codeId", "c"}});
        answer.delivery = c.delivery;
        // For the close in the middle of the body, four bytes of it go out first, so the client
        // already has the head and its status 200.
        answer.body_prefix = 4;
        sim_.set_answer("/api/desktop/menu", answer);

        const auto result = request(get("/api/desktop/menu", "ts_session=x"));

        ASSERT_TRUE(std::holds_alternative<ApiError>(result)) << c.name;
        EXPECT_EQ(std::get<ApiError>(result).status, c.status) << c.name;
        EXPECT_EQ(std::get<ApiError>(result).message, c.message) << c.name;
    }
}

// The one limit covers the whole exchange: a head that comes late leaves less time for the body.
// The one test that waits for the program's own limit.
TEST_F(ApiRequestTest, AStalledBodyFailsTwelveSecondsAfterTheStart) {
    auto answer = Answer::json(200, {{"items", nlohmann::json::array()}, {"codeId", "c"}});
    // The head comes late but within the limit, so its status is known when the time runs out in
    // the body.
    answer.delay = std::chrono::seconds(4);
    answer.delivery = Delivery::stall_body;
    answer.body_prefix = 3;
    sim_.set_answer("/api/desktop/menu", answer);

    const auto started = std::chrono::steady_clock::now();
    const auto result = request(get("/api/desktop/menu", "ts_session=x"));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(std::holds_alternative<ApiError>(result));
    EXPECT_EQ(std::get<ApiError>(result).status, 200);
    EXPECT_EQ(std::get<ApiError>(result).message, "request timed out");
    // The bounds tell one limit from two: counted from the start it ends near 12 s, but a limit
    // that began anew when the head came at 4 s would end near 16 s and break the upper bound.
    EXPECT_GE(elapsed, std::chrono::milliseconds(11500));
    EXPECT_LT(elapsed, std::chrono::milliseconds(14000));
}

// A CR LF in the value would end the Cookie header and begin another one. A lone CR or LF, a null
// byte and DEL are refused in the same way.
TEST_F(ApiRequestTest, RefusesHeaderValuesThatWouldBreakTheRequestBeforeSending) {
    for (const std::string& cookie : {
             // In the case with the null byte, the length 14 keeps that byte and the "b" after it;
             // without a length the string would end after 12 characters.
             std::string("ts_session=a\r\nX-Injected: 1"),
             std::string("ts_session=a\nb"),
             std::string("ts_session=a\rb"),
             std::string("ts_session=a\0b", 14),
             std::string("ts_session=a\x7F"),
         }) {
        const auto result = request(get("/api/desktop/menu", cookie));

        ASSERT_TRUE(std::holds_alternative<ApiError>(result));
        EXPECT_EQ(std::get<ApiError>(result).status, std::nullopt);
        // The message names the header but does not repeat its value.
        EXPECT_EQ(std::get<ApiError>(result).message, "invalid header value: Cookie");
    }
    // The server saw no connection at all, so the value is checked before the client connects.
    EXPECT_EQ(sim_.connections(), 0u);
    EXPECT_TRUE(sim_.requests().empty());
}

TEST(ApiRequestTransport, ARefusedConnectionHasNoStatus) {
    // A port that was free a moment ago, now closed on every loopback address.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. It has to be read before the close, since a
    // closed acceptor has no local endpoint.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();

    const auto result = run("https://localhost:" + std::to_string(port), get("/api/desktop/menu"));

    ASSERT_TRUE(std::holds_alternative<ApiError>(result));
    EXPECT_EQ(std::get<ApiError>(result).status, std::nullopt);
    EXPECT_EQ(std::get<ApiError>(result).message, "connection refused");
}

// The parameter picks the certificate: 0 is self-signed, while 1 comes from the trusted authority
// but names other.example, although the client connects to localhost. The function that makes it
// is static because the base class constructor needs its result before this object exists.
class UntrustedServer : public ApiRequestTest, public ::testing::WithParamInterface<int> {
protected:
    static sim::ServerIdentity identity(int kind) {
        if (kind == 0) return sim::self_signed_identity().value();
        return sim::TrustedAuthority::get().issue({"other.example"}).value();
    }
    UntrustedServer() : ApiRequestTest(identity(GetParam())) {}
};

TEST_P(UntrustedServer, IsRefusedBeforeTheRequestLeaves) {
    const auto result = request(get("/api/desktop/menu", "ts_session=secret"));

    ASSERT_TRUE(std::holds_alternative<ApiError>(result));
    EXPECT_EQ(std::get<ApiError>(result).status, std::nullopt);
    EXPECT_EQ(std::get<ApiError>(result).message,
              GetParam() == 0 ? "certificate verify failed: self-signed certificate"
                              : "certificate verify failed: hostname mismatch");
    // The failure comes in the handshake, so the server never gets the request or the cookie in
    // it.
    EXPECT_TRUE(sim_.requests().empty());
}

// The client asks for TLS security level 2 itself, for the service and for the channel alike:
// a weak server key is refused also where OpenSSL's own configuration would take it (CTest runs
// this once more under a configuration that lowers the default to level 1).
TEST(ServerKeys, BelowSecurityLevelTwoAreRefused) {
    // Opens a channel in the way run sends a request, but returns a text: the open error's own
    // text, "opened" on success, or "nothing" if the coroutine threw.
    const auto open_channel = [](std::string address) {
        boost::asio::io_context io;
        std::string outcome = "nothing";
        // The strand keeps the connection's handlers from running at the same time on the two
        // threads below.
        boost::asio::co_spawn(boost::asio::make_strand(io),
                              net::WebSocketConnection::open(std::move(address), {.open = std::chrono::seconds(10),
                                                                                  .send = std::chrono::seconds(5),
                                                                                  .message = 1024}),
                              [&](std::exception_ptr failure, auto opened) {
                                  if (failure) return;
                                  const auto* error = std::get_if<net::WsOpenError>(&opened);
                                  outcome = error != nullptr ? error->text : "opened";
                              });
        std::thread second([&io] { io.run(); });
        io.run();
        second.join();
        return outcome;
    };
    const struct {
        // Level 2 of OpenSSL asks for 112 bits of strength: an RSA key of 1024 bits gives 80 and
        // is refused, one of 2048 bits gives 112 and passes.
        unsigned bits;
        bool refused;
    } cases[] = {{.bits = 1024, .refused = true}, {.bits = 2048, .refused = false}};
    for (const auto& c : cases) {
        // Adds the key size to the failures reported in this turn of the loop.
        SCOPED_TRACE(std::to_string(c.bits) + "-bit RSA");
        const auto identity = sim::TrustedAuthority::get().issue_rsa(c.bits);
        ASSERT_TRUE(identity.ok()) << identity.error();
        Simulator sim(*identity);
        const auto started = sim.start();
        ASSERT_TRUE(started.ok()) << started.error();

        const auto result = run(sim.base_url(), get("/api/desktop/menu"));
        // Past TLS, the channel refuses an upgrade without a ticket.
        const auto channel = open_channel("wss://localhost:" + std::to_string(sim.port()) + "/api/socket");

        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<ApiError>(result));
            EXPECT_EQ(std::get<ApiError>(result).message, "certificate verify failed: EE certificate key too weak");
            // The same text as for the request shows that the channel applies the level too and
            // does not rely on the service's client for it.
            EXPECT_EQ(channel, "certificate verify failed: EE certificate key too weak");
            EXPECT_TRUE(sim.requests().empty());
        } else {
            // An HTTP status can only come from beyond the handshake, so 401 for this request
            // without a cookie shows that the key was accepted.
            EXPECT_TRUE(std::holds_alternative<ApiError>(result) && std::get<ApiError>(result).status == 401);
            EXPECT_EQ(channel.rfind("upgrade failed", 0), 0u) << channel;
            // One is the menu request and the other is the channel's upgrade, which the server
            // received and then refused.
            EXPECT_EQ(sim.requests().size(), 2u);
        }
    }
}

// The values match the branches of identity and of the expected message, so a new kind needs all
// three changed. The name made for each value must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(ApiRequest, UntrustedServer, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "SelfSigned" : "OtherHostName"; });

}  // namespace
}  // namespace tessaline::service
