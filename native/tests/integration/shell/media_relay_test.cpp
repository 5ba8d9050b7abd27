// The loopback relay that carries local pages' media, spoken to over real sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <istream>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "shell/gtk/media_relay.hpp"

namespace tessaline::shell::gtk {
namespace {

// Sends raw HTTP requests to the relay over loopback sockets and checks both the replies and what
// reached the handler. A test takes a window's address, splits it into port and path, and sends a
// request built on them. The client socket works on a second thread while the test thread turns
// GLib's default context, without which the relay would accept nothing. The fixture's handler
// notes its calls in a list shared under a mutex and picks its reply by the end of the uri, so a
// test can tell a request the relay refused from one it passed on.
struct Seen {
    std::string label;
    std::string uri;
    std::string range;
};

// Bytes made as they are read: a body far larger than anything the relay may hold.
class PatternBuffer final : public std::streambuf {
public:
    explicit PatternBuffer(std::uint64_t size) : left_(size) {}

private:
    // Refills the chunk when the reader has used it up. The byte at position p of the whole stream
    // is p % 251, so a reader can check a byte from its position alone. As 65536 % 251 is 25, the
    // next chunk starts 25 further along the pattern, and a lost or repeated chunk shows.
    int_type underflow() override {
        if (left_ == 0) return traits_type::eof();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), left_));
        for (std::size_t i = 0; i < n; ++i) chunk_[i] = static_cast<char>((offset_ + i) % 251);
        offset_ += n;
        left_ -= n;
        setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
        // Converting through the traits keeps a negative char from being taken for the end of the
        // stream.
        return traits_type::to_int_type(chunk_[0]);
    }
    std::array<char, 65536> chunk_{};
    std::uint64_t left_;
    std::uint64_t offset_ = 0;
};

struct PatternStream : std::istream {
    // The base is built before `buffer` exists, so it starts with no buffer, which marks the
    // stream bad; `rdbuf` then attaches the finished member and clears that state.
    explicit PatternStream(std::uint64_t size) : std::istream(nullptr), buffer(size) { rdbuf(&buffer); }
    PatternBuffer buffer;
};

// 48 MiB is 50,331,648 bytes, which PatternBuffer makes as 768 full chunks.
constexpr std::uint64_t big = 48ull << 20;

class Relay : public ::testing::Test {
protected:
    Relay()
        : handler([this](const std::string& label, const std::string& uri, const std::string& range) {
              {
                  // Held just for the note, so the reply is built without the lock.
                  std::lock_guard lock(mutex);
                  seen.push_back({label, uri, range});
              }
              if (uri.ends_with("/big.webm")) {
                  return SchemeResponse{200, {{"content-type", "video/webm"}}, {},
                                        StreamBody{std::make_shared<PatternStream>(big), big}};
              }
              if (uri.ends_with("/missing")) return SchemeResponse{404, {{"content-type", "text/plain"}}, "Not found", {}};
              // The slash makes the whole last segment count: "/app.js" matches, "/myapp.js" does
              // not. A uri with a query matches none of these and gets the default reply below.
              for (const auto& [name, type] : typed) {
                  if (uri.ends_with("/" + name)) return SchemeResponse{200, {{"content-type", type}}, "body of " + name, {}};
              }
              // The default reply claims a Content-Length of 999 for a body of five bytes; a test
              // checks that the relay sends 5 instead.
              return SchemeResponse{206,
                                    {{"content-type", "video/webm"}, {"Content-Range", "bytes 5-9/10"}, {"Content-Length", "999"}},
                                    "56789",
                                    {}};
          }) {
        relay.emplace(handler);
    }

    // Sends `request` (with the relay's own Host when it names none) and reads until the relay
    // closes, while this thread runs GLib's loop (where the relay accepts).
    std::string exchange(std::string request, std::uint16_t port) {
        // The Host line goes right after the request line, two past its first line break. The
        // search minds case, so a request with "host:" would get a second Host; tests of that
        // header use `exchange_as_is`.
        if (request.find("\r\nHost:") == std::string::npos && request.find("\r\n") != std::string::npos) {
            request.insert(request.find("\r\n") + 2, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
        }
        return exchange_as_is(request, port);
    }
    // Sends the bytes untouched and collects the reply until the relay closes the connection. If
    // the connection fails the result is empty, which then matches no expected status.
    std::string exchange_as_is(const std::string& request, std::uint16_t port) {
        auto reply = std::async(std::launch::async, [request, port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::string got;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                std::array<char, 65536> buffer{};
                for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) got.append(buffer.data(), n);
            }
            ::close(fd);
            return got;
        });
        // The iteration must not block: once the reply is in, GLib may have no further event to
        // wake it. The wait of 1 ms keeps the loop from spinning.
        while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
        }
        return reply.get();
    }

    static std::uint16_t port_of(const std::string& address) {
        const auto colon = address.find(':', 5);
        return static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
    }
    static std::string path_of(const std::string& address) { return address.substr(address.find('/', 7)); }

    // Takes the mutex itself, so a caller must not already hold it.
    std::size_t calls() {
        std::lock_guard lock(mutex);
        return seen.size();
    }

    // Files of other types, by name.
    const std::vector<std::pair<std::string, std::string>> typed = {
        {"page.html", "text/html"}, {"app.js", "text/javascript"}, {"data.json", "application/json"},
        {"photo.png", "image/png"},  {"blob.bin", "application/octet-stream"}, {"tone.ogg", "audio/ogg"},
        {"film.mp4", "video/mp4"},
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Kept as a member so that a test can build the relay again with other limits.
    SchemeHandler handler;
    // Declared last and so destroyed first, while the list and mutex that the handler uses are
    // still alive. Being optional, it can also be replaced or dropped in the middle of a test.
    std::optional<MediaRelay> relay;
};

// A connected socket to the relay's port; the caller closes it.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        // The socket is already closed here, so a caller that gets -1 has nothing to release.
        return -1;
    }
    return fd;
}

// Runs GLib's loop until the relay has closed `fd` or `limit` has passed; true when it closed it.
bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        char byte = 0;
        const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        // Zero is an orderly close, and an error such as a reset counts as closed too. EAGAIN
        // means open with nothing to read. A byte that did arrive is dropped, and the loop goes
        // on.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        // One byte at most is taken per pass of 5 ms or more, so a limit of 100 ms gets through
        // about 20 bytes before the close has to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// The reply must hold the blank line that ends its headers; the 4 is the length of that separator.
std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(RelayRequest, ReadsTheLineAndTheHeadersItUses) {
    // The head is passed without its closing blank line. Header names match in any case, and the
    // spaces before a value are dropped.
    const auto request = parse_relay_request(
        "GET /s/film.webm?t=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nrange:  bytes=0-\r\nORIGIN: tessaline-local://localhost");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->target, "/s/film.webm?t=1");
    EXPECT_EQ(request->range, "bytes=0-");
    EXPECT_EQ(request->origin, "tessaline-local://localhost");
    // The less obvious ones: "GET  HTTP/1.1" has an empty target between its two spaces, "GET /a b
    // HTTP/1.1" has one space too many, and the last has an empty method.
    for (const char* bad : {"", "GET", "GET /", "GET / SPDY/3", "GET  HTTP/1.1", "GET /a b HTTP/1.1", " / HTTP/1.1"}) {
        EXPECT_FALSE(parse_relay_request(bad)) << bad;
    }
}

TEST_F(Relay, AnswersOnlyUnderAWindowsSecretAsThatWindowsLocalRequest) {
    const auto viewer = relay->address_for("viewer");
    const auto other = relay->address_for("other");
    ASSERT_TRUE(viewer.starts_with("http://127.0.0.1:")) << viewer;
    EXPECT_EQ(relay->address_for("viewer"), viewer);
    EXPECT_NE(viewer, other);
    const auto port = port_of(viewer);
    const auto secret_path = path_of(viewer);

    // The escaped space and the query must reach the handler as written, not decoded or cut off.
    const auto reply = exchange("GET " + secret_path + "clips/a%20b.webm?x=1 HTTP/1.1\r\nRange: bytes=5-\r\n\r\n", port);
    EXPECT_EQ(status_of(reply), "HTTP/1.1 206 Partial Content");
    EXPECT_NE(reply.find("\r\ncontent-type: video/webm\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nContent-Range: bytes 5-9/10\r\n"), std::string::npos);
    // The length is the body's, whatever the handler claimed.
    EXPECT_NE(reply.find("\r\nContent-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("999"), std::string::npos);
    EXPECT_NE(reply.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos);
    EXPECT_EQ(body_of(reply), "56789");

    (void)exchange("GET " + path_of(other) + "x HTTP/1.1\r\n\r\n", port);
    {
        // The lock ends with this block. Were it held over the requests below, one that wrongly
        // reached the handler would hang the test instead of failing it.
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].label, "viewer");
        EXPECT_EQ(seen[0].uri, "tessaline-local://localhost/clips/a%20b.webm?x=1");
        EXPECT_EQ(seen[0].range, "bytes=5-");
        EXPECT_EQ(seen[1].label, "other");
        EXPECT_EQ(seen[1].uri, "tessaline-local://localhost/x");
        EXPECT_EQ(seen[1].range, "");
    }

    // No secret, a wrong one, one cut short, one of a forgotten window: nothing reaches the handler.
    relay->forget("other");
    const std::string wrong = "/" + std::string(32, '0') + "/";
    // The cut secret keeps the first slash and nine characters. The target in absolute form
    // carries a valid path and is still refused, as the target has to start with the secret's
    // path.
    for (const auto& target : {std::string("/film.webm"), wrong + "film.webm", secret_path.substr(0, 10) + "/film.webm",
                               path_of(other) + "x", std::string("http://127.0.0.1") + secret_path + "x", std::string("*")}) {
        EXPECT_EQ(status_of(exchange("GET " + target + " HTTP/1.1\r\n\r\n", port)), "HTTP/1.1 404 Not Found") << target;
    }
    // A forgotten label gets a new address when asked for again, so the old one does not come back
    // to life.
    EXPECT_NE(relay->address_for("other"), other);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Relay, RefusesWhatIsNotAMediaRequest) {
    const auto viewer = relay->address_for("viewer");
    const auto port = port_of(viewer);
    struct Case {
        std::string request;
        std::string status;
    };
    // The paths carry a valid secret, so the status depends on the form of the request alone: its
    // method, the missing HTTP version, and a header of 20000 bytes.
    const std::vector<Case> cases = {
        {"POST " + path_of(viewer) + "film.webm HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET " + path_of(viewer) + "film.webm\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET " + path_of(viewer) + "film.webm HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_of(exchange(c.request, port)), c.status) << c.request.substr(0, 60);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seen.empty());
}

// A page whose own name resolves to 127.0.0.1 (DNS rebinding) sends its own name as Host.
TEST_F(Relay, AnswersOnlyItsOwnHost) {
    const auto viewer = relay->address_for("viewer");
    const auto port = port_of(viewer);
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const std::string target = "GET " + path_of(viewer) + "film.webm HTTP/1.1\r\n";
    struct Case {
        std::string headers;
        std::string status;
    };
    // Host must be the address with its port, given once. With port 4567, the fourth case sends
    // 45670, which a comparison of beginnings would let through. The case of the name and spaces
    // around the value do not matter.
    const Case cases[] = {
        {"Host: attacker.example:" + std::to_string(port) + "\r\n", "HTTP/1.1 404 Not Found"},
        {"Host: localhost:" + std::to_string(port) + "\r\n", "HTTP/1.1 404 Not Found"},
        {"Host: 127.0.0.1\r\n", "HTTP/1.1 404 Not Found"},
        {"Host: 127.0.0.1:" + std::to_string(port) + "0\r\n", "HTTP/1.1 404 Not Found"},
        {"Host: " + own + "\r\nHost: attacker.example\r\n", "HTTP/1.1 404 Not Found"},
        {"", "HTTP/1.1 404 Not Found"},
        {"Host: " + own + "\r\n", "HTTP/1.1 206 Partial Content"},
        {"host:  " + own + " \r\n", "HTTP/1.1 206 Partial Content"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(exchange_as_is(target + c.headers + "\r\n", port)), c.status) << c.headers;
    }
    // The two cases answered with 206 are the two calls; the refused ones stopped before the
    // handler.
    EXPECT_EQ(calls(), 2u);
}

// What a page at the relay's address could read is only what a media element plays: a page,
// a script or data of the lesson's folder is never answered.
TEST_F(Relay, AnswersOnlySoundAndVideo) {
    const auto viewer = relay->address_for("viewer");
    const auto port = port_of(viewer);
    for (const auto& [name, type] : typed) {
        const auto reply = exchange("GET " + path_of(viewer) + name + " HTTP/1.1\r\n\r\n", port);
        const bool media = type.starts_with("audio/") || type.starts_with("video/");
        EXPECT_EQ(status_of(reply), media ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") << name;
        // For media the text must start exactly where the body does, at the reply's size less the
        // body's. For the other types the handler's text must not appear anywhere, not even in the
        // 404.
        EXPECT_EQ(reply.find("body of"), media ? reply.size() - body_of(reply).size() : std::string::npos) << name;
    }
}

TEST_F(Relay, HeadSendsNoBodyAndTheLocalOriginIsAllowed) {
    const auto viewer = relay->address_for("viewer");
    const auto reply =
        exchange("HEAD " + path_of(viewer) + "film.webm HTTP/1.1\r\nOrigin: tessaline-local://localhost\r\n\r\n", port_of(viewer));
    EXPECT_EQ(status_of(reply), "HTTP/1.1 206 Partial Content");
    // HEAD still tells the length a GET would have, though no body follows.
    EXPECT_NE(reply.find("\r\nContent-Length: 5\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: tessaline-local://localhost\r\n"), std::string::npos);
    EXPECT_EQ(body_of(reply), "");
    const auto foreign =
        exchange("GET " + path_of(viewer) + "film.webm HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n", port_of(viewer));
    // The foreign origin gets no permission header, so a browser keeps the reply from that page's
    // scripts.
    EXPECT_EQ(foreign.find("Access-Control-Allow-Origin"), std::string::npos);
}

TEST_F(Relay, StreamsALargeBodyWhileAStalledPeerWaits) {
    // Replacing the relay destroys the fixture's first one, so the address has to be asked for
    // after this line.
    relay.emplace(handler, RelayLimits{.head_time = std::chrono::seconds(1)});
    const auto viewer = relay->address_for("viewer");
    const auto port = port_of(viewer);
    // A peer that starts a head and never ends it holds no one else up, and is cut at its time.
    const int stalled = connect_to(port);
    ASSERT_GE(stalled, 0);
    (void)::send(stalled, "GET /", 5, MSG_NOSIGNAL);

    const auto reply = exchange("GET " + path_of(viewer) + "big.webm HTTP/1.1\r\n\r\n", port);
    EXPECT_EQ(status_of(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(big) + "\r\n"), std::string::npos);
    const auto body = body_of(reply);
    ASSERT_EQ(body.size(), big);
    std::size_t wrong = 0;
    // Checks about 12,280 bytes spread over the body. 4099 % 251 is 83 and 251 is prime, so the
    // samples pass through all values of the pattern. Counting the misses gives one failure, not
    // thousands.
    for (std::size_t i = 0; i < body.size(); i += 4099) wrong += body[i] != static_cast<char>(i % 251);
    EXPECT_EQ(wrong, 0u);

    EXPECT_TRUE(closed_within(stalled, std::chrono::seconds(5)));
    ::close(stalled);
}

TEST_F(Relay, AStalledPeerHoldsItsThreadOnlyForTheHeadsTime) {
    // With a single serving thread, one silent connection is enough to hold up the next.
    relay.emplace(handler, RelayLimits{.head_time = std::chrono::seconds(1), .max_serving = 1});
    const auto viewer = relay->address_for("viewer");
    const auto port = port_of(viewer);
    const int stalled = connect_to(port);
    ASSERT_GE(stalled, 0);
    // At least 100 ms of turning the loop lets the relay take the stalled peer first; otherwise
    // the request below could get the thread before it.
    for (int i = 0; i < 50; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The only thread is taken: this one is answered once the stalled peer is cut.
    EXPECT_EQ(status_of(exchange("GET " + path_of(viewer) + "film.webm HTTP/1.1\r\n\r\n", port)), "HTTP/1.1 206 Partial Content");
    // A short limit is enough, since the stalled peer had to be cut before the reply above could
    // come.
    EXPECT_TRUE(closed_within(stalled, std::chrono::milliseconds(100)));
    ::close(stalled);
}

TEST_F(Relay, CallsNothingOnceItIsGone) {
    const auto viewer = relay->address_for("viewer");
    const int waiting = connect_to(port_of(viewer));
    ASSERT_GE(waiting, 0);
    // The blank line is left out, so the relay is still waiting for the rest of the head when it
    // is destroyed.
    const std::string head = "GET " + path_of(viewer) + "film.webm HTTP/1.1\r\n";
    (void)::send(waiting, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 50; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The request is completed only after this, and GLib's loop is not turned again, so the answer
    // has to come without it.
    relay.reset();
    (void)::send(waiting, "\r\n", 2, MSG_NOSIGNAL);
    std::string got;
    std::array<char, 4096> buffer{};
    for (ssize_t n; (n = ::recv(waiting, buffer.data(), buffer.size(), 0)) > 0;) got.append(buffer.data(), n);
    ::close(waiting);
    // The path was valid when it was sent, so the 404 comes from the relay being gone, not from a
    // wrong secret.
    EXPECT_EQ(status_of(got), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(calls(), 0u);
}

}  // namespace
}  // namespace tessaline::shell::gtk
