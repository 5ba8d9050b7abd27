// Waits on the user (a file dialog left open, a keyring unlock prompt left unanswered) never
// hold a worker of the async runtime: requests and timers keep moving while they last.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>

#include "commands/command_table.hpp"
#include "support/fakes.hpp"
#include "support/json.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using platform::fake::Gate;
using service::ApiError;
using service::ApiResponse;
using test::AppFixture;
using test::RecordingResponder;

std::shared_ptr<RecordingResponder> call(App& app, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto responder = std::make_shared<RecordingResponder>();
    shell::Invocation invocation{name, std::move(args), std::string(main_label), responder};
    EXPECT_TRUE(dispatch_command(app, invocation)) << name;
    return responder;
}

// A timer of the runtime: true when it fired within the limit.
bool timer_fires(Runtime& runtime) {
    auto fired = std::make_shared<std::promise<void>>();
    auto done = fired->get_future();
    runtime.spawn([fired, &runtime]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(runtime.executor(), std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
        fired->set_value();
    });
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

struct BlockingCase {
    const char* name;
    const char* command;
    nlohmann::json args;
    Gate& (*gate)(AppFixture&);
    // Callers inside the fake at once: the credential entry is taken one call at a time, so
    // the second keyring call waits behind the first, on a blocking thread as well.
    int inside;
};

TEST(BlockingWaits, TwoWaitsLeftOpenHoldNoWorker) {
    const BlockingCase cases[] = {
        {"two file dialogs (add_local)", "add_local", nlohmann::json::object(),
         [](AppFixture& f) -> Gate& { return f.dialog.gate; }, 2},
        {"two keyring writes (activate)", "activate", {{"code", "TS-1"}},
         [](AppFixture& f) -> Gate& { return f.secrets.gate; }, 1},
        {"two keyring deletes (logout)", "logout", nlohmann::json::object(),
         [](AppFixture& f) -> Gate& { return f.secrets.gate; }, 1},
    };
    for (const auto& c : cases) {
        AppFixture f;
        {
            auto hold = f.app.shared.lock();
            hold->authenticated = true;
            hold->session = "ts_session=old";
        }
        f.api.answer([](const service::ApiRequest& r) -> service::ApiResult {
            if (r.path == "/api/activate") return ApiResponse{test::document(nlohmann::json{{"code", "TS-1"}}), "ts_session=new"};
            if (r.path == "/api/logout") return ApiResponse{};
            return ApiError{503, "down"};
        });
        Gate& gate = c.gate(f);
        gate.close();
        auto first = call(f.app, c.command, c.args);
        auto second = call(f.app, c.command, c.args);
        test::wait_until([&gate, &c] { return gate.waiting() == c.inside; }, std::chrono::seconds(5));
        EXPECT_EQ(gate.waiting(), c.inside) << c.name;

        // While both wait: a request of another command is made and answered, a timer fires.
        const auto asked = f.api.requests().size();
        auto sync = call(f.app, "sync_menu");
        EXPECT_EQ(sync->wait(std::chrono::seconds(5)).count, 1) << c.name;
        EXPECT_GT(f.api.requests().size(), asked) << c.name;
        EXPECT_TRUE(timer_fires(f.runtime)) << c.name;
        EXPECT_EQ(first->peek().count, 0) << c.name;

        gate.open();
        EXPECT_EQ(first->wait().count, 1) << c.name;
        EXPECT_EQ(second->wait().count, 1) << c.name;
    }
}

TEST(BlockingWaits, AnExceptionOfABlockingCallBecomesItsError) {
    AppFixture f;
    auto result = test::await_on(f.runtime, f.runtime.run_blocking([]() -> Result<int> {
        throw std::runtime_error("boom");
    }));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "内部错误：boom");
}

}  // namespace
}  // namespace tessaline
