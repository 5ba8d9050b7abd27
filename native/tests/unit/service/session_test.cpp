/*
 * Checks signing in, signing out and the syncs that run in the background. activate trims and
 * checks the code, posts it, takes the session cookie from Set-Cookie, writes it to the credential
 * store and then to the shared state, and finally runs the menu sync with it. logout tells the
 * service if there is a cookie and cleans up locally whatever the answer. The background tasks run
 * beside the test, so those tests poll with wait_until for a flag, a request count or a window
 * size instead of awaiting a result.
 */
#include "service/session.hpp"

#include <gtest/gtest.h>

#include "app/layout.hpp"
#include "service/background_sync.hpp"
#include "service/menu_sync.hpp"
#include "support/fakes.hpp"
#include "support/json.hpp"
#include "support/stderr_capture.hpp"

namespace tessaline {
namespace {

using service::ApiError;
using service::ApiResponse;
using test::AppFixture;
using test::await_on;

// Leaves out defaultId and revision, which the sync must accept as missing.
service::ApiResult good_menu() {
    const nlohmann::json menu = {{"items", nlohmann::json::array({{{"id", "00000000-0000-4000-8000-000000000001"},
                                                                   {"title", "课件"},
                                                                   {"url", "https://example.com/"},
                                                                   {"color", "#0f9d78"}}})},
                                 {"codeId", "CODE-1"}};
    return ApiResponse{test::document(menu), std::nullopt};
}

// The service: accepts a sign-in with the given Set-Cookie and answers the menu.
void service_with_cookie(AppFixture& f, std::optional<std::string> set_cookie, nlohmann::json body = {{"code", "x"}}) {
    // Cookie and body are captured by value because the handler is called after this function has
    // returned. Paths other than the two named, such as the one for signing out, get an empty
    // success.
    f.api.answer([set_cookie, body](const service::ApiRequest& r) -> service::ApiResult {
        if (r.path == "/api/activate") return ApiResponse{test::document(body), set_cookie};
        if (r.path == "/api/desktop/menu") return good_menu();
        return ApiResponse{};
    });
}

TEST(AcceptSessionCookie, Forms) {
    struct Case {
        const char* set_cookie;
        std::optional<std::string> cookie;
    };
    // What is accepted is the text up to the first semicolon, as name and value together. The name
    // must match in letter case, and the value must be non-empty and made of ASCII letters, digits
    // and hyphens. In "abc ; Path=/" the space before the semicolon belongs to the value, so the
    // cookie is refused.
    const Case cases[] = {
        {"ts_session=abc-123; Path=/; HttpOnly", "ts_session=abc-123"},
        {"__Host-ts_session=XYZ09", "__Host-ts_session=XYZ09"},
        {"__Host-ts_session=", std::nullopt},
        {"ts_session=", std::nullopt},
        {"ts_session=a_b", std::nullopt},
        {"ts_session=a.b", std::nullopt},
        {"ts_session=ab\xC3\xA9", std::nullopt},
        {"TS_SESSION=abc", std::nullopt},
        {"ts_session=abc ; Path=/", std::nullopt},
        {"other=abc", std::nullopt},
        {"ts_session", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(accept_session_cookie(c.set_cookie), c.cookie) << c.set_cookie;
}

TEST(Activate, SignsInStoresTheCookieAndSynchronises) {
    AppFixture f;
    service_with_cookie(f, "ts_session=abc-123; Path=/; HttpOnly");
    // The white space around the code is cut off before sending, so the body below holds just
    // TS-ABC.
    auto state = await_on(f.runtime, activate(f.app, " \tTS-ABC \n"));
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_TRUE(state->authenticated);
    EXPECT_EQ(state->items.size(), 1u);
    const auto requests = f.api.requests();
    // One request to activate and one for the menu. The first goes out without a cookie, the
    // second with the one just received.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/activate");
    EXPECT_EQ(requests[0].method, service::Method::post);
    EXPECT_EQ(requests[0].cookie, "");
    EXPECT_EQ(requests[0].body, (nlohmann::json{{"code", "TS-ABC"}}));
    EXPECT_EQ(requests[1].cookie, "ts_session=abc-123");
    // The keyring holds the cookie as UTF-16LE.
    std::string utf16;
    // The text is ASCII, so its UTF-16LE form is each byte followed by a zero: 18 characters
    // become 36 bytes.
    for (const char c : std::string("ts_session=abc-123")) {
        utf16 += c;
        utf16 += '\0';
    }
    EXPECT_EQ(f.secrets.stored(), utf16);
}

TEST(Activate, Failures) {
    // requested tells whether the failure comes before or after the network: a code refused
    // locally must not reach the service.
    struct Case {
        const char* name;
        std::string code;
        std::function<void(AppFixture&)> arrange;
        const char* error;
        bool requested;
    };
    // The limit is in bytes and not in characters. 100 letters are 100 bytes and pass, while 34 of
    // the Chinese character, at 3 bytes each in UTF-8, are 102 and fail.
    std::string hundred(100, 'A');
    std::string thirty_four;
    for (int i = 0; i < 34; ++i) thirty_four += "码";
    const Case cases[] = {
        {"only white space", " \t ", [](AppFixture&) {}, "请输入激活码", false},
        {"102 bytes", thirty_four, [](AppFixture&) {}, "请输入激活码", false},
        {"service error text",
         "TS-1", [](AppFixture& f) { f.api.answer([](const service::ApiRequest&) { return service::ApiResult(ApiError{400, "激活码无效"}); }); },
         "激活码无效", true},
        {"no code member", "TS-1", [](AppFixture& f) { service_with_cookie(f, "ts_session=a", {{"ok", true}}); },
         "激活响应无效", true},
        {"body not an object", "TS-1", [](AppFixture& f) { service_with_cookie(f, "ts_session=a", nlohmann::json::array()); },
         "激活响应无效", true},
        {"no Set-Cookie", "TS-1", [](AppFixture& f) { service_with_cookie(f, std::nullopt); }, "未收到有效的登录会话", true},
        {"bad cookie", "TS-1", [](AppFixture& f) { service_with_cookie(f, "ts_session=a_b"); }, "未收到有效的登录会话", true},
        {"keyring refuses", "TS-1",
         [](AppFixture& f) {
             service_with_cookie(f, "ts_session=a");
             // The service has accepted the code by now, but a cookie that cannot be stored must
             // not count as a sign-in. The reason given by the credential store is appended to the
             // message.
             f.secrets.fail_write = "collection is locked";
         },
         "无法保存登录会话：collection is locked", true},
    };
    for (const auto& c : cases) {
        AppFixture f;
        c.arrange(f);
        auto r = await_on(f.runtime, activate(f.app, c.code));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(!f.api.requests().empty(), c.requested) << c.name;
        // Whatever step fails, no cookie may be left in the shared state.
        EXPECT_TRUE(f.app.shared.lock()->session.empty()) << c.name;
    }
    // 100 ASCII bytes are sent; null as the member "code" passes.
    AppFixture f;
    // The check is for the presence of the member, not for its value, so null is enough.
    service_with_cookie(f, "ts_session=a", {{"code", nullptr}});
    EXPECT_TRUE(await_on(f.runtime, activate(f.app, hundred)).ok());
    EXPECT_EQ(f.api.requests()[0].body, (nlohmann::json{{"code", hundred}}));
}

// The activation itself succeeded, so its cookie is kept and a later sync can finish the sign-in.
// With no earlier validation in the store there is no offline grace, hence the error and
// authenticated being false.
TEST(Activate, SynchronisationWithoutNetworkKeepsTheCookie) {
    AppFixture f;
    f.api.answer([](const service::ApiRequest& r) -> service::ApiResult {
        if (r.path == "/api/activate") return ApiResponse{test::document(nlohmann::json{{"code", "x"}}), std::string("ts_session=abc")};
        return ApiError{std::nullopt, "connection refused"};
    });
    auto r = await_on(f.runtime, activate(f.app, "TS-1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "无法连接激活服务，请检查网络后重试");
    EXPECT_TRUE(f.secrets.stored().has_value());
    auto hold = f.app.shared.lock();
    EXPECT_EQ(hold->session, "ts_session=abc");
    EXPECT_FALSE(hold->authenticated);
}

TEST(Logout, SignsOutLocallyWhateverTheServiceSays) {
    for (const bool reachable : {true, false}) {
        AppFixture f;
        {
            auto hold = f.app.shared.lock();
            hold->session = "ts_session=abc";
            hold->authenticated = true;
            hold->store.codeId = "C";
            hold->store.localByCode["C"] = {LocalItem{"l", "t", "/a.html"}};
            // A value other than the default, to show that signing out leaves the revision alone
            // while it clears the code.
            hold->store.revision = 9;
        }
        // Puts something into the credential store, so that its removal can be seen.
        f.secrets.store_raw("x");
        f.api.answer([reachable](const service::ApiRequest&) -> service::ApiResult {
            if (reachable) return ApiResponse{};
            return ApiError{std::nullopt, "connection refused"};
        });
        auto state = await_on(f.runtime, logout(f.app));
        ASSERT_TRUE(state.ok()) << state.error();
        EXPECT_FALSE(state->authenticated);
        EXPECT_TRUE(state->expanded);
        const auto requests = f.api.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/api/logout");
        EXPECT_EQ(requests[0].cookie, "ts_session=abc");
        EXPECT_EQ(f.secrets.stored(), std::nullopt);
        const auto saved = f.saved_store();
        EXPECT_EQ(saved.codeId, "");
        EXPECT_EQ(saved.revision, 9u);
        EXPECT_EQ(saved.localByCode.at("C").size(), 1u);
        // 342 is the width of the main window with the panel open; signing out opens it.
        EXPECT_EQ(f.main()->state().size.width, 342);
        // The sign-out's and the panel's, sent as one once the main thread is free.
        EXPECT_EQ(f.state_events(), 1);
    }
}

TEST(Logout, WithoutCookieSendsNothingButStillCleansUp) {
    AppFixture f;
    // The credential store may hold an entry although memory has no cookie, so the removal must
    // not depend on there being one to send.
    f.secrets.store_raw("x");
    ASSERT_TRUE(await_on(f.runtime, logout(f.app)).ok());
    EXPECT_TRUE(f.api.requests().empty());
    EXPECT_EQ(f.secrets.removals, 1);
}

TEST(Logout, PoisonedStateDoesNothing) {
    AppFixture f;
    // With a cookie in place, the lack of a request can be put down to the poisoned state alone.
    // It has to be set before the state is poisoned.
    f.app.shared.lock()->session = "ts_session=abc";
    f.poison();
    EXPECT_EQ(await_on(f.runtime, logout(f.app)).error(), "应用状态不可用");
    EXPECT_TRUE(f.api.requests().empty());
    EXPECT_EQ(f.secrets.removals, 0);
}

TEST(BackgroundSync, OneTaskAtATime) {
    AppFixture f;
    f.app.shared.lock()->session = "ts_session=abc";
    // Holds the first request open until the test lets go, so that the second and third start
    // surely fall into a running sync. The shared future stays ready afterwards, so the request
    // made at the end passes at once.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> requests{0};
    f.api.answer([&](const service::ApiRequest&) {
        ++requests;
        released.wait();
        return good_menu();
    });
    start_one_shot_sync(f.app);
    start_one_shot_sync(f.app);
    start_one_shot_sync(f.app);
    test::wait_until([&] { return requests.load() == 1; });
    // sync_running is the gate: a start that finds it set does nothing.
    EXPECT_TRUE(f.app.sync_running.load());
    release.set_value();
    test::wait_until([&] { return !f.app.sync_running.load(); });
    // Still one request, so the extra starts were dropped and not queued. Once the flag is clear,
    // a new start works again.
    EXPECT_EQ(requests.load(), 1);
    start_one_shot_sync(f.app);
    test::wait_until([&] { return requests.load() == 2; });
}

TEST(BackgroundSync, SignedOutClearsTheFlagAtOnce) {
    AppFixture f;
    start_one_shot_sync(f.app);
    // Returning early without a cookie must clear the flag as well, or no later sync could start.
    test::wait_until([&] { return !f.app.sync_running.load(); });
    EXPECT_TRUE(f.api.requests().empty());
}

TEST(StartupSync, FailureOpensThePanel) {
    AppFixture f;
    f.app.shared.lock()->session = "ts_session=abc";
    f.api.answer([](const service::ApiRequest&) { return service::ApiResult(ApiError{401, ""}); });
    spawn_startup_sync(f.app);
    // The startup sync returns no result to wait for, so the opened panel, seen by the window's
    // width, is the sign that the failure was handled.
    test::wait_until([&] { return f.main()->state().size.width == 342; });
    EXPECT_FALSE(f.app.shared.lock()->authenticated);
}

TEST(PeriodicSync, SynchronisesOnlyWithACookie) {
    AppFixture f;
    f.api.answer([](const service::ApiRequest&) { return good_menu(); });
    spawn_periodic_sync(f.app, std::chrono::milliseconds(20));
    // About six periods of 20 ms pass without a cookie and without a request.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_TRUE(f.api.requests().empty());
    f.app.shared.lock()->session = "ts_session=abc";
    // The cookie was set after the task had started, so it is looked up anew in each period.
    // Waiting for two requests shows that the loop goes on after the first.
    test::wait_until([&] { return f.api.requests().size() >= 2; });
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

// A request that throws, then answers: the exception is reported and the next period comes.
TEST(PeriodicSync, AnExceptionIsReportedAndTheNextPeriodComes) {
    AppFixture f;
    f.app.shared.lock()->session = "ts_session=abc";
    std::atomic<int> calls{0};
    f.api.answer([&calls](const service::ApiRequest&) -> service::ApiResult {
        // fetch_add returns the value before the addition, so just the first call sees 0 and
        // throws.
        if (calls.fetch_add(1) == 0) throw std::runtime_error("injected failure");
        return good_menu();
    });
    // Set up before the task starts, so that the report of the first period is caught.
    test::StderrCapture captured;
    spawn_periodic_sync(f.app, std::chrono::milliseconds(20));
    // Becomes true only through a good answer, which the second call is the first to give.
    // Reaching it means that the loop outlived the exception.
    test::wait_until([&] { return f.app.shared.lock()->authenticated; });
    EXPECT_GE(calls.load(), 2);
    EXPECT_TRUE(captured.contains("exception at the periodic menu synchronisation: injected failure")) << captured.text();
}

}  // namespace
}  // namespace tessaline
