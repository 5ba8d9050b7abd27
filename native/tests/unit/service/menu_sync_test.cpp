/*
 * Checks how sync_menu turns the menu service's answer, or the lack of one, into app state, a
 * saved store and a front state. The tests put a cookie into the shared state, give the fake API
 * an answer, run the sync to its end and then read the shared state, the saved store, the
 * credential store, the fake shell and the recorded requests. Tests with a table of cases build a
 * new AppFixture per case, so that one case's store, windows and event count cannot colour the
 * next. State is set up in short locked blocks that end before the sync starts, since the sync
 * needs the same lock.
 */
#include "service/menu_sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/session_entry.hpp"
#include "support/fakes.hpp"
#include "support/json.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using service::ApiError;
using service::ApiResponse;
using test::AppFixture;
using test::await_on;

// Pads n with zeros to the 12 digits of the last group, so uuid(5) ends in 000000000005. The text
// is 36 characters plus the terminator, which fits the 40-byte buffer.
std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// An empty title or url selects the default made from n, so an empty string cannot be sent through
// this helper. The blank-title case therefore passes spaces.
nlohmann::json item(int n, std::string title = "", std::string color = "#245cff", std::string url = "") {
    return {{"id", uuid(n)},
            {"title", title.empty() ? "Item " + std::to_string(n) : title},
            {"url", url.empty() ? "https://example.com/" + std::to_string(n) : url},
            {"color", color}};
}

// A nullptr default_id becomes JSON null, meaning that the service names no default. The second
// member of the response is empty because a menu answer sets no cookie.
ApiResponse menu(nlohmann::json items, nlohmann::json default_id = nullptr, std::string code = "CODE-1") {
    return ApiResponse{test::document(nlohmann::json{
                           {"items", std::move(items)}, {"defaultId", std::move(default_id)}, {"revision", 7}, {"codeId", code}}),
                       std::nullopt};
}

class MenuSync : public ::testing::Test {
protected:
    AppFixture f;
    // The cookie goes into both places a signed-in app keeps it, memory and the credential store,
    // so that tests of signing out can see it leave both.
    void SetUp() override {
        f.app.shared.lock()->session = "ts_session=abc";
        ASSERT_TRUE(save_session(f.secrets, "ts_session=abc").ok());
    }
    Result<FrontState> sync() { return await_on(f.runtime, sync_menu(f.app)); }
    // The handler holds its own copy of the result and gives it to whatever request comes, without
    // looking at method or path. Tests that care about those read them from f.api.requests().
    void answer(service::ApiResult result) {
        f.api.answer([result](const service::ApiRequest&) { return result; });
    }
};

TEST_F(MenuSync, NoCookieMakesNoRequest) {
    // The credential store still holds the cookie from SetUp, so this also shows that the sync
    // goes by the cookie in memory.
    f.app.shared.lock()->session.clear();
    EXPECT_EQ(sync().error(), "请先输入激活码");
    EXPECT_TRUE(f.api.requests().empty());
}

TEST_F(MenuSync, GoodAnswerSignsInAndSaves) {
    answer(menu(nlohmann::json::array({item(1), item(2)}), uuid(2)));
    // Taken before the sync, so that the saved lastValidated can be checked as a lower bound
    // without a fixed clock.
    const auto before = now_ms();
    auto state = sync();
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_TRUE(state->authenticated);
    EXPECT_FALSE(state->offline);
    EXPECT_EQ(state->items.size(), 2u);
    EXPECT_EQ(state->defaultId, uuid(2));
    const auto requests = f.api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, service::Method::get);
    EXPECT_EQ(requests[0].path, "/api/desktop/menu");
    EXPECT_EQ(requests[0].cookie, "ts_session=abc");
    EXPECT_FALSE(requests[0].body.has_value());
    const auto saved = f.saved_store();
    EXPECT_EQ(saved.codeId, "CODE-1");
    EXPECT_EQ(saved.revision, 7u);
    EXPECT_GE(saved.lastValidated, before);
    EXPECT_EQ(f.state_events(), 1);
}

TEST_F(MenuSync, ItemValidationAndTheLimit) {
    // kept is the number of items left after validation and the limit. first is the id of the item
    // at the front, empty when nothing is kept, and chosen_default is what defaultId must end up
    // as.
    struct Case {
        const char* name;
        nlohmann::json items;
        nlohmann::json default_id;
        std::size_t kept;
        std::optional<std::string> first;
        std::optional<std::string> chosen_default;
    };
    // Ids 0 to 29, of which the first 24 stay, 0 to 23. A default of uuid(27) is therefore cut off
    // and the first item takes its place, while uuid(5) survives.
    nlohmann::json thirty = nlohmann::json::array();
    for (int i = 0; i < 30; ++i) thirty.push_back(item(i));
    // Shows that invalid items are dropped before the limit is applied. Of 30 items the first 10
    // have a refused colour, and all 20 others must be kept; cutting to 24 first would leave just
    // 14.
    nlohmann::json ten_bad_then_twenty = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) ten_bad_then_twenty.push_back(item(i, "", "#FFFFFF"));
    for (int i = 10; i < 30; ++i) ten_bad_then_twenty.push_back(item(i));
    std::string sixty(60, 'x');
    // The id has letters in lower case while the service's default has them in upper case. The two
    // do not match, so the default falls back to the first item, uuid(2).
    nlohmann::json lettered = item(3);
    lettered["id"] = "abcdef00-0000-4000-8000-000000000003";
    const Case cases[] = {
        {"30 valid keep 24", thirty, nullptr, 24, uuid(0), uuid(0)},
        {"first 10 invalid", ten_bad_then_twenty, nullptr, 20, uuid(10), uuid(10)},
        {"default dropped by the limit", thirty, uuid(27), 24, uuid(0), uuid(0)},
        {"default kept", thirty, uuid(5), 24, uuid(0), uuid(5)},
        {"default in upper case", nlohmann::json::array({item(2), lettered}), "ABCDEF00-0000-4000-8000-000000000003", 2,
         uuid(2), uuid(2)},
        {"none valid", nlohmann::json::array({item(1, "   ")}), uuid(1), 0, std::nullopt, std::nullopt},
        {"title of 60", nlohmann::json::array({item(1, sixty)}), nullptr, 1, uuid(1), uuid(1)},
        {"title of 61", nlohmann::json::array({item(1, sixty + "x")}), nullptr, 0, std::nullopt, std::nullopt},
        {"two spaces and 59", nlohmann::json::array({item(1, "  " + std::string(59, 'y'))}), nullptr, 0, std::nullopt,
         std::nullopt},
        {"colour in upper case", nlohmann::json::array({item(1, "", "#245CFF")}), nullptr, 0, std::nullopt, std::nullopt},
        {"colour with a space", nlohmann::json::array({item(1, "", "#245cff ")}), nullptr, 0, std::nullopt, std::nullopt},
        {"ftp address", nlohmann::json::array({item(1, "", "#245cff", "ftp://example.com/")}), nullptr, 0, std::nullopt,
         std::nullopt},
        {"user in address", nlohmann::json::array({item(1, "", "#245cff", "https://u:p@example.com/")}), nullptr, 0,
         std::nullopt, std::nullopt},
        {"address of 2049 bytes",
         nlohmann::json::array({item(1, "", "#245cff", "https://example.com/" + std::string(2049 - 20, 'a'))}), nullptr, 0,
         std::nullopt, std::nullopt},
        {"upper-case scheme", nlohmann::json::array({item(1, "", "#245cff", "HTTPS://Example.com")}), nullptr, 1, uuid(1),
         uuid(1)},
        {"id not a uuid", nlohmann::json::array({nlohmann::json{{"id", "abc"}, {"title", "t"}, {"url", "https://a/"},
                                                                {"color", "#245cff"}}}),
         nullptr, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        AppFixture g;
        g.app.shared.lock()->session = "ts_session=abc";
        g.api.answer([&c](const service::ApiRequest&) { return service::ApiResult(menu(c.items, c.default_id)); });
        auto state = await_on(g.runtime, sync_menu(g.app));
        ASSERT_TRUE(state.ok()) << c.name << ": " << state.error();
        EXPECT_EQ(state->items.size(), c.kept) << c.name;
        // With nothing kept, front() on the empty list would be undefined behaviour, so the first
        // item is looked at only when the case names one.
        if (c.first) {
            EXPECT_EQ(state->items.front().id, *c.first) << c.name;
        }
        EXPECT_EQ(state->defaultId, c.chosen_default) << c.name;
        // Holds for the empty menus too: an answer whose items are all refused still proves that
        // the cookie is good.
        EXPECT_TRUE(state->authenticated) << c.name;
    }
    // The address is stored as the service sent it.
    AppFixture g;
    g.app.shared.lock()->session = "ts_session=abc";
    g.api.answer([](const service::ApiRequest&) {
        return service::ApiResult(menu(nlohmann::json::array({item(1, "", "#245cff", "HTTPS://Example.com")})));
    });
    EXPECT_EQ(await_on(g.runtime, sync_menu(g.app))->items[0].url, "HTTPS://Example.com");
}

TEST(ValidateRemoteItem, Icons) {
    const std::string prefix = "data:image/png;base64,";
    struct Case {
        std::optional<std::string> icon;
        bool ok;
    };
    // The limit of 70,000 counts the whole text with its 22-byte prefix, so 69,978 letters pass
    // and 69,979 fail. A bare prefix passes, and so does a payload of 15 characters, which is no
    // multiple of four: the alphabet is checked, not the grouping.
    const Case cases[] = {
        {std::nullopt, true},
        {prefix, true},
        {prefix + "iVBORw0KGgo+/==", true},
        {prefix + std::string(70'000 - prefix.size(), 'A'), true},
        {prefix + std::string(70'001 - prefix.size(), 'A'), false},
        {"data:image/jpeg;base64,AAAA", false},
        {prefix + "AAAA\nAAAA", false},
        {"data:image/png;base64", false},
    };
    for (const auto& c : cases) {
        RemoteItem item{uuid(1), "t", "https://a.example/", "#37445c", c.icon};
        // Cuts the icon to 40 characters in the failure message, as two of the cases are about
        // 70,000 long.
        EXPECT_EQ(validate_remote_item(item), c.ok) << (c.icon ? c.icon->substr(0, 40) : "none");
    }
    // An id may also be written without hyphens, in braces or with the urn:uuid: prefix, in either
    // letter case.
    for (const char* id : {"0000000000004000800000000000000a", "{00000000-0000-4000-8000-00000000000A}",
                           "urn:uuid:00000000-0000-4000-8000-00000000000a"}) {
        EXPECT_TRUE(validate_remote_item(RemoteItem{id, "t", "https://a.example/", "#37445c", std::nullopt})) << id;
    }
}

TEST_F(MenuSync, InvalidAnswersChangeNothing) {
    // A marker that a half-applied answer would overwrite.
    f.app.shared.lock()->store.codeId = "OLD";
    // An item that lacks members spoils the whole answer, unlike an item with all its members but
    // a bad value, which is merely left out of the menu.
    for (const auto& body : {nlohmann::json::object(), nlohmann::json{{"codeId", ""}},
                             nlohmann::json{{"codeId", "C"}, {"items", {{{"id", "x"}}}}}, nlohmann::json("text")}) {
        answer(ApiResponse{test::document(body), std::nullopt});
        EXPECT_EQ(sync().error(), "菜单响应无效") << body.dump();
    }
    EXPECT_EQ(f.app.shared.lock()->store.codeId, "OLD");
    EXPECT_EQ(f.state_events(), 0);
}

TEST_F(MenuSync, RefusedCookieSignsOut) {
    {
        auto hold = f.app.shared.lock();
        hold->authenticated = true;
        hold->store.menu = {RemoteItem{uuid(1), "t", "https://a/", "#245cff", std::nullopt}};
        hold->store.codeId = "C";
        hold->store.lastValidated = now_ms();
        hold->store.localByCode["C"] = {LocalItem{"l", "t", "/a.html"}};
    }
    for (const std::uint16_t status : {401, 403}) {
        // The pass before has cleared the cookie, and without one the sync would return before
        // making a request.
        f.app.shared.lock()->session = "ts_session=abc";
        // Starts the count afresh, so that the single state event expected below belongs to this
        // status.
        f.shell.clear_log();
        // The service's text is handed on unchanged, even when it is empty as with 403; no text of
        // the app's own replaces it.
        answer(ApiError{status, status == 401 ? "会话已过期" : ""});
        auto r = sync();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), status == 401 ? "会话已过期" : "");
        EXPECT_EQ(f.secrets.stored(), std::nullopt);
        const auto saved = f.saved_store();
        EXPECT_TRUE(saved.menu.empty());
        EXPECT_EQ(saved.codeId, "");
        EXPECT_EQ(saved.lastValidated, 0);
        EXPECT_EQ(saved.localByCode.size(), 1u);  // local items stay
        auto hold = f.app.shared.lock();
        EXPECT_FALSE(hold->authenticated);
        EXPECT_TRUE(hold->session.empty());
        hold.unlock();
        // close_viewer's and the signed-out state's, sent as one once the main thread is free.
        EXPECT_EQ(f.state_events(), 1);
    }
}

// Without an answer, the last good validation lets the app go on offline for a limited time, which
// ends somewhere between 23 and 25 hours. The times are in milliseconds, so 23 hours are
// 82,800,000.
TEST_F(MenuSync, OfflineGrace) {
    constexpr std::int64_t hour = 3600 * 1000;
    struct Case {
        const char* name;
        // A function of the current time, so that the age is worked out when the case runs and not
        // when the table is built.
        std::function<std::int64_t(std::int64_t now)> last_validated;
        bool ok;
    };
    // The largest int64 also guards the arithmetic: adding any span to it would overflow, so the
    // check must not be done that way.
    const Case cases[] = {
        {"23 hours", [](std::int64_t now) { return now - 23 * hour; }, true},
        {"25 hours", [](std::int64_t now) { return now - 25 * hour; }, false},
        {"never validated", [](std::int64_t) { return std::int64_t{0}; }, false},
        // A clock moved back, or a hand-edited store: a time to come grants nothing.
        {"an hour ahead", [](std::int64_t now) { return now + hour; }, false},
        {"as far ahead as can be", [](std::int64_t) { return std::numeric_limits<std::int64_t>::max(); }, false},
    };
    for (const auto& c : cases) {
        AppFixture g;
        {
            auto hold = g.app.shared.lock();
            hold->session = "ts_session=abc";
            hold->store.lastValidated = c.last_validated(now_ms());
            hold->store.menu = {RemoteItem{uuid(1), "t", "https://a/", "#245cff", std::nullopt}};
        }
        // An error without a status means that no answer came. One with 401 or 403 would sign out
        // instead and drop the menu and the cookie.
        g.api.answer([](const service::ApiRequest&) { return service::ApiResult(ApiError{std::nullopt, "timed out"}); });
        auto r = await_on(g.runtime, sync_menu(g.app));
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        auto hold = g.app.shared.lock();
        EXPECT_EQ(hold->authenticated, c.ok) << c.name;
        EXPECT_EQ(hold->offline, c.ok) << c.name;
        EXPECT_EQ(hold->session, "ts_session=abc") << c.name;  // the cookie stays either way
        EXPECT_EQ(hold->store.menu.size(), 1u) << c.name;
        if (!c.ok) {
            // The caller gets the app's own message here, not the transport's "timed out".
            EXPECT_EQ(r.error(), "无法连接激活服务，请检查网络后重试") << c.name;
        } else {
            EXPECT_TRUE(r->offline) << c.name;
        }
    }
}

// The viewer shows one item from one address. It must close when a sync takes that item away,
// gives it another address or brings another activation code.
TEST_F(MenuSync, ViewerClosesWhenItsItemChanges) {
    struct Case {
        const char* name;
        std::string viewer_source;
        nlohmann::json items;
        std::string code;
        bool closed;
    };
    // Addresses are compared by meaning and not by bytes: scheme and host ignore letter case and
    // 443 is the default port of https, so the second case is still the same page. In the last
    // case the item is unchanged and the new code alone closes the viewer.
    const Case cases[] = {
        {"same address", "https://example.com/1", nlohmann::json::array({item(1)}), "CODE-1", false},
        {"same address, other form", "https://example.com/1",
         nlohmann::json::array({item(1, "", "#245cff", "HTTPS://EXAMPLE.com:443/1")}), "CODE-1", false},
        {"address changed", "https://example.com/1", nlohmann::json::array({item(1, "", "#245cff", "https://b/")}),
         "CODE-1", true},
        {"item removed", "https://example.com/1", nlohmann::json::array({item(2)}), "CODE-1", true},
        {"code changed", "https://example.com/1", nlohmann::json::array({item(1)}), "CODE-2", true},
    };
    for (const auto& c : cases) {
        AppFixture g;
        {
            auto hold = g.app.shared.lock();
            hold->session = "ts_session=abc";
            hold->store.codeId = "CODE-1";
            hold->viewerItemId = uuid(1);
            hold->viewerSource = c.viewer_source;
        }
        // The open viewer exists twice, as a window of the shell and as viewerItemId in the state.
        // Both are set up here and both are checked below, as they must go together.
        shell::WindowOptions viewer;
        viewer.label = viewer_label;
        g.shell.add_window(viewer);
        g.api.answer([&c](const service::ApiRequest&) { return service::ApiResult(menu(c.items, nullptr, c.code)); });
        ASSERT_TRUE(await_on(g.runtime, sync_menu(g.app)).ok()) << c.name;
        EXPECT_EQ(g.shell.window(viewer_label) == nullptr, c.closed) << c.name;
        EXPECT_EQ(!g.app.shared.lock()->viewerItemId.has_value(), c.closed) << c.name;
    }
}

// A local item is never part of the service's menu, so looking for it there alone would take it
// for removed. It is found under localByCode for the unchanged code.
TEST_F(MenuSync, LocalItemInTheViewerStaysWhenTheCodeStays) {
    {
        auto hold = f.app.shared.lock();
        hold->store.codeId = "CODE-1";
        hold->store.localByCode["CODE-1"] = {LocalItem{"local-1", "t", "/srv/lesson/index.html"}};
        hold->viewerItemId = "local-1";
        hold->viewerSource = "/srv/lesson/index.html";
    }
    shell::WindowOptions viewer;
    viewer.label = viewer_label;
    f.shell.add_window(viewer);
    answer(menu(nlohmann::json::array({item(1)})));
    ASSERT_TRUE(sync().ok());
    EXPECT_NE(f.shell.window(viewer_label), nullptr);
}

TEST_F(MenuSync, AnswerForAReplacedCookieIsDropped) {
    // The user signed out while the request was under way.
    f.api.answer([this](const service::ApiRequest&) {
        // The handler takes the lock itself, so sync_menu must not hold it while the request is
        // under way.
        f.app.shared.lock()->session.clear();
        return service::ApiResult(menu(nlohmann::json::array({item(1)})));
    });
    auto state = sync();
    // Dropping the answer is no error: the caller gets the state as it is now, signed out and with
    // an empty menu.
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->authenticated);
    EXPECT_TRUE(f.app.shared.lock()->store.menu.empty());
}

TEST_F(MenuSync, ALateRefusalOfAnOldCookieLeavesANewSignInAlone) {
    // The old cookie's refusal is on its way to sign out when a new sign-in stores its cookie:
    // the credential store first, then the state.
    answer(ApiError{401, "会话已过期"});
    f.secrets.interleave = [this] {
        std::string secret;
        // The credential store keeps the cookie as UTF-16LE, so each ASCII character is followed
        // by a zero byte.
        for (const char c : std::string("ts_session=new")) secret += {c, '\0'};
        ASSERT_TRUE(f.secrets.write(open_session_entry(), secret).ok());
        f.app.shared.lock()->session = "ts_session=new";
    };

    (void)sync();

    // Both places are checked, since removing the new cookie from just one of them would leave
    // memory and the credential store at odds.
    EXPECT_EQ(read_session(f.secrets), "ts_session=new");
    auto hold = f.app.shared.lock();
    EXPECT_EQ(hold->session, "ts_session=new");
}

TEST_F(MenuSync, SaveFailureAfterAGoodAnswerSendsNoEvent) {
    // A bare file name has no directory part, which makes the save fail after the answer has been
    // accepted.
    f.app.shared.lock()->storePath = "desktop.json";
    answer(menu(nlohmann::json::array({item(1)})));
    EXPECT_EQ(sync().error(), "缓存目录无效");
    // The sign-in in memory is kept although the save failed; the failure reaches the caller as
    // the error, and no state event is sent.
    EXPECT_TRUE(f.app.shared.lock()->authenticated);
    EXPECT_EQ(f.state_events(), 0);
}

TEST_F(MenuSync, PoisonedState) {
    // The sync must report an unusable shared state as an ordinary error result and not throw.
    f.poison();
    EXPECT_EQ(sync().error(), "应用状态不可用");
}

}  // namespace
}  // namespace tessaline
