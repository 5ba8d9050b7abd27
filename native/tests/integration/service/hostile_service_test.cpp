// The request routine, the sign-in and the menu synchronisation against a service that
// misbehaves as a broken, overloaded or hostile one would. Every case ends by checking that
// the program still works: the next menu is applied.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/session_entry.hpp"
#include "base/runtime.hpp"
#include "net/https_client.hpp"
#include "service/api.hpp"
#include "service/menu_sync.hpp"
#include "service/session.hpp"
#include "simulator/simulator.hpp"
#include "simulator/trusted_authority.hpp"
#include "support/fakes.hpp"
#include "support/memory.hpp"
#include "support/service_client.hpp"
#include "support/json.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::Answer;
using sim::Header;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* code = "TS-AAAAAA-BBBBBB-CCCCCC-DDDDDD";
using test::code_id;
constexpr const char* session_expired = "登录已失效，请重新激活";

json one_item_menu() {
    return {{"items", json::array({{{"id", "0b9f7a52-4a52-4c1e-9f3e-2f1c7c1f4a10"},
                                    {"title", "课表"},
                                    {"url", "https://example.com/"},
                                    {"color", "#245cff"}}})}};
}

// The application over the fake shell, its requests going to the simulator.
struct MainWindowClient : test::ClientGround, test::ServiceClient {
    explicit MainWindowClient(const std::string& base_url,
                              std::chrono::milliseconds request_limit = service::request_time_limit)
        : test::ServiceClient(shell, base_url, base_url, request_limit) {
        shell::WindowOptions main;
        main.label = main_label;
        main.url = shell::PageUrl::app_page("index.html");
        shell.add_window(main);
        app.shared.lock()->storePath = sandbox.path() / "data" / "desktop.json";
    }
};

class HostileService : public ::testing::Test {
protected:
    HostileService() : sim_(sim::TrustedAuthority::get().issue().value()) {}

    void SetUp() override {
        ASSERT_TRUE(sim_.start().ok());
        sim_.classroom().add_account({.code = code, .code_id = code_id, .menu = one_item_menu()});
        client_.emplace(sim_.base_url());
    }
    void TearDown() override { client_.reset(); }

    App& app() { return client_->app; }

    // Signed in a moment ago, so that any failure but a refusal keeps the device signed in offline.
    void signed_in() {
        const auto cookie = sim_.classroom().open_session(code_id);
        ASSERT_TRUE(cookie);
        ASSERT_TRUE(save_session(client_->secrets, *cookie).ok());
        auto hold = app().shared.lock();
        hold->session = *cookie;
        hold->authenticated = true;
        hold->store.codeId = code_id;
        hold->store.lastValidated = now_ms();
    }

    Result<FrontState> sync() { return test::await_on(client_->runtime, sync_menu(app())); }

    // The program still works: with the service behaving again, the next menu is applied.
    void next_menu_is_applied() {
        sim_.clear_handlers();
        if (app().shared.lock()->session.empty()) signed_in();
        const auto state = sync();
        ASSERT_TRUE(state.ok()) << state.error();
        EXPECT_TRUE(state->authenticated);
        EXPECT_FALSE(state->offline);
        EXPECT_EQ(state->items.size(), 1u);
    }

    sim::Simulator sim_;
    std::optional<MainWindowClient> client_;
};

// Starts a task on the runtime; its result is the future's.
template <class T>
std::future<T> start_on(Runtime& runtime, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    asio::co_spawn(runtime.executor(), std::move(task), [promise](std::exception_ptr failure, T value) {
        if (failure) {
            promise->set_exception(failure);
        } else {
            promise->set_value(std::move(value));
        }
    });
    return answer;
}

enum class Outcome { signed_out, menu_applied };

// What a menu answer leads to, with interim heads before it or a head that cannot be read whole.
TEST_F(HostileService, TheAnswersStatusDecidesWhatHeadsAroundItSay) {
    Answer refusal = Answer::json(401, {{"error", session_expired}});
    const auto with_interim = [](Answer answer, std::vector<sim::InterimHead> interim) {
        answer.interim = std::move(interim);
        return answer;
    };
    const auto with_header = [](Answer answer, Header header) {
        answer.headers.push_back(std::move(header));
        return answer;
    };
    json menu_answer = one_item_menu();
    menu_answer["codeId"] = code_id;
    Answer announced_too_large = refusal;
    announced_too_large.headers = {{"Content-Length", std::to_string(17u << 20)}};
    announced_too_large.delivery = sim::Delivery::stall_body;
    const struct {
        std::string name;
        Answer answer;
        Outcome outcome;
        std::string error{};  // of the synchronisation, when signed out
    } cases[] = {
        {.name = "100 Continue, then a refusal",
         .answer = with_interim(refusal, {{.status = 100}}),
         .outcome = Outcome::signed_out,
         .error = session_expired},
        {.name = "103 Early Hints, then the menu",
         .answer = with_interim(Answer::json(200, menu_answer), {{.status = 103, .headers = {{"Link", "</s.css>; rel=preload"}}}}),
         .outcome = Outcome::menu_applied},
        {.name = "three interim heads, then a refusal",
         .answer = with_interim(refusal, {{.status = 100}, {.status = 102}, {.status = 103}}),
         .outcome = Outcome::signed_out,
         .error = session_expired},
        {.name = "a refusal whose Set-Cookie holds a control byte",
         .answer = with_header(refusal, {"Set-Cookie", "ts_session=a\x01z; Path=/"}),
         .outcome = Outcome::signed_out,
         .error = "invalid answer: bad value"},
        {.name = "a refusal announcing a body over the limit",
         .answer = announced_too_large,
         .outcome = Outcome::signed_out,
         .error = "answer too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signed_in();
        sim_.set_answer("/api/desktop/menu", c.answer);

        const auto state = sync();

        if (c.outcome == Outcome::signed_out) {
            ASSERT_FALSE(state.ok());
            EXPECT_EQ(state.error(), c.error);
            EXPECT_TRUE(app().shared.lock()->session.empty());
            EXPECT_EQ(client_->secrets.stored(), std::nullopt);
        } else {
            ASSERT_TRUE(state.ok()) << state.error();
            EXPECT_FALSE(state->offline);
            EXPECT_EQ(state->items.size(), 1u);
        }
        next_menu_is_applied();
    }
}

// The user reads the client's timeout text, whatever step the limit cut short. A shorter limit
// than the program's: the request test waits for the real one.
TEST_F(HostileService, NothingAfterTheHandshakeIsATimeout) {
    constexpr auto limit = 3s;
    client_.emplace(sim_.base_url(), limit);
    Answer silent = Answer::json(200, {{"code", code_id}});
    silent.delay = 20s;
    sim_.set_answer("/api/activate", silent);

    const auto started = Clock::now();
    const auto result = test::await_on(client_->runtime, activate(app(), code));
    const auto elapsed = Clock::now() - started;

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "request timed out");
    EXPECT_GE(elapsed, limit - 500ms);
    EXPECT_LT(elapsed, limit + 2s);
    next_menu_is_applied();
}

// A listening socket whose accept queue is full drops every new connection request without a
// word, as a black-holed route does.
class BlackHole {
public:
    BlackHole() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}, false) {
        acceptor_.listen(0);
        // Connection requests that are never accepted fill the queue; the context never runs.
        for (int i = 0; i < 4; ++i) {
            queued_.emplace_back(io_);
            queued_.back().async_connect(acceptor_.local_endpoint(), [](boost::system::error_code) {});
        }
    }
    [[nodiscard]] tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> queued_;
};

TEST_F(HostileService, ABlackHoledFirstAddressLeavesTimeForTheNext) {
    BlackHole hole;
    const auto cookie = sim_.classroom().open_session(code_id);
    ASSERT_TRUE(cookie);
    const net::Addresses addresses{hole.endpoint(), {asio::ip::make_address("127.0.0.1"), sim_.port()}};

    const net::HttpsRequest request{.method = "GET",
                                    .url = sim_.base_url() + "/api/desktop/menu",
                                    .headers = {{"Cookie", *cookie}},
                                    .body = std::nullopt};

    asio::io_context io;
    std::optional<Result<std::string>> body;
    const auto started = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            net::HttpsClient client(12s, addresses);
            auto head = co_await client.send(request);
            if (!head) {
                body = std::move(head).take_error();
                co_return;
            }
            body = co_await client.read_body();
        },
        [](std::exception_ptr failure) {
            if (failure) std::rethrow_exception(failure);
        });
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    const auto elapsed = Clock::now() - started;

    ASSERT_TRUE(body);
    ASSERT_TRUE(body->ok()) << body->error();
    EXPECT_EQ(json::parse(**body).at("items").size(), 1u);
    // The next address had its chance well inside the limit.
    EXPECT_LT(elapsed, 6s);
    EXPECT_EQ(sim_.connections(), 1u);
    next_menu_is_applied();
}

// The same through the request routine on the program's two workers, many times over and many
// at once: a request whose first address times out while a worker is free must never lose its
// next connection attempt.
TEST_F(HostileService, ABlackHoledFirstAddressNeverLosesARequest) {
    BlackHole hole;
    const auto cookie = sim_.classroom().open_session(code_id);
    ASSERT_TRUE(cookie);
    const std::vector<tcp::endpoint> addresses{hole.endpoint(), {asio::ip::make_address("127.0.0.1"), sim_.port()}};
    constexpr int waves = 5;
    constexpr int at_once = 16;

    for (int wave = 0; wave < waves; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        const auto started = Clock::now();
        std::vector<std::future<service::ApiResult>> answers;
        for (int i = 0; i < at_once; ++i) {
            answers.push_back(start_on(
                client_->runtime,
                service::api_request(sim_.base_url(), {.method = service::Method::get, .path = "/api/desktop/menu", .cookie = *cookie, .body = std::nullopt},
                                     addresses)));
        }
        for (auto& answer : answers) {
            // The limit, and a moment for a loaded machine to hand the result over.
            ASSERT_EQ(answer.wait_until(started + 12s + 500ms), std::future_status::ready) << "a request never ended";
            const auto result = answer.get();
            ASSERT_TRUE(std::holds_alternative<service::ApiResponse>(result)) << std::get<service::ApiError>(result).message;
            EXPECT_EQ(test::tree(std::get<service::ApiResponse>(result).json).at("items").size(), 1u);
        }
    }
    EXPECT_EQ(sim_.connections(), static_cast<std::size_t>(waves * at_once));
    next_menu_is_applied();
}

// A chunked answer whose framing is endless: a chunk extension or trailers that never end, or
// trailers of millions of short lines. The client holds no more than its read buffer of it.
TEST_F(HostileService, ChunkFramingFloodsCostOnlyTheReadBuffer) {
    // The whole process, the in-process simulator's writes included.
    constexpr std::uint64_t memory_bound = 8 * test::mib;
    const auto chunked = [](std::string start, std::string fill, std::size_t count, std::string end) {
        Answer answer;
        answer.headers = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
        answer.body = std::move(start);
        answer.fill = std::move(fill);
        answer.fill_count = count;
        answer.suffix = std::move(end);
        return answer;
    };
    const std::string menu_chunk = "2\r\n{}\r\n";
    const struct {
        std::string name;
        Answer answer;
    } cases[] = {
        {.name = "a chunk extension of 400 MiB", .answer = chunked("2;x=", "a", 400 * test::mib, "\r\n{}\r\n0\r\n\r\n")},
        {.name = "the last chunk's extension of 300 MiB", .answer = chunked(menu_chunk + "0;x=", "a", 300 * test::mib, "\r\n\r\n")},
        {.name = "one trailer of 300 MiB", .answer = chunked(menu_chunk + "0\r\nX-Pad: ", "a", 300 * test::mib, "\r\n\r\n")},
        {.name = "3,000,000 trailer lines", .answer = chunked(menu_chunk + "0\r\n", "a:b\r\n", 3'000'000, "\r\n")},
    };
    signed_in();
    const auto cookie = app().shared.lock()->session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.set_answer("/api/desktop/menu", c.answer);
        test::reset_peak_resident();
        const auto before = test::peak_resident_bytes();
        ASSERT_TRUE(before);

        const auto result = test::await_on(client_->runtime, client_->api.request({.method = service::Method::get,
                                                                                   .path = "/api/desktop/menu",
                                                                                   .cookie = cookie,
                                                                                   .body = std::nullopt}));

        const auto grown = test::peak_growth_since(*before);
        EXPECT_LE(grown, memory_bound) << "peak grew by " << grown / test::mib << " MiB";
        const auto* error = std::get_if<service::ApiError>(&result);
        EXPECT_TRUE(error != nullptr && error->status == 200 &&
                    error->message == "invalid answer: chunk line or trailers too large")
            << (error != nullptr ? error->message : "a success");
        next_menu_is_applied();
    }
}

}  // namespace
}  // namespace tessaline
