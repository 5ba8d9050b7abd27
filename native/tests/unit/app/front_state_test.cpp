/*
 * Follows the application's shared state on its way to the pages. front_state gathers the current
 * values and asks the shell about the viewer window, write_front_state turns the result into JSON
 * with fixed bytes, and emit_state leaves the sending to a task on the main thread. The tests
 * therefore call run_posted before they expect an event. A failing window query or a failing emit
 * must not fail the operation around it.
 */
#include "app/front_state.hpp"

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "support/fakes.hpp"
#include "support/paths.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using test::AppFixture;

// Codes are compared with their case: "A" owns two items and "a" owns one, so a lookup that
// ignored case would give a different list or count.
TEST(FrontState, LocalItemsOfTheCurrentCodeOnly) {
    AppFixture f;
    {
        auto hold = f.app.shared.lock();
        hold->store.localByCode["A"] = {LocalItem{"1", "one", "/a/one.html"}, LocalItem{"2", "two", "/a/two.html"}};
        hold->store.localByCode["a"] = {LocalItem{"3", "three", "/a/three.html"}};
        hold->store.codeId = "A";
    }
    auto state = front_state(f.app);
    ASSERT_TRUE(state.ok());
    ASSERT_EQ(state->local.size(), 2u);
    EXPECT_EQ(state->local[1], (LocalView{"2", "two", "/a/two.html"}));

    // The lists stay in localByCode after the code is cleared; they are only no longer shown.
    f.app.shared.lock()->store.codeId = "";  // after sign-out
    EXPECT_TRUE(front_state(f.app)->local.empty());
}

// The pages read these exact bytes: every member always present, in this order.
TEST(FrontState, WrittenInOneForm) {
    // Unset optionals are written as null and empty lists as [], so a page never has to tell a
    // missing member from an empty one.
    EXPECT_EQ(write_front_state(FrontState{}),
              R"({"authenticated":false,"offline":false,"items":[],"local":[],"lastValidated":0,"autoStart":false,)"
              R"("defaultId":null,"expanded":false,"radialOpen":false,"viewerItemId":null,"viewerVisible":false})");
    FrontState s;
    s.authenticated = true;
    s.offline = true;
    // Tab and quotes must come out escaped, while the Chinese text and the slashes stay as they
    // are. The expected text is a raw string, so its \t is a backslash and a letter.
    s.items = {RemoteItem{"a1", "备课\t", "https://a/?q=\"x\"", "teal", std::nullopt},
               RemoteItem{"a2", "t", "u", "c", "data:,"}};
    s.local = {LocalView{"l1", "本地", "课件.html"}, LocalView{"l2", "", ""}};
    // The smallest 64-bit value needs this subtraction, because 9223372036854775808 without its
    // sign does not fit a signed long long. All its digits must survive the writing.
    s.lastValidated = -9223372036854775807LL - 1;
    s.autoStart = true;
    s.defaultId = "a2";
    s.expanded = true;
    s.radialOpen = true;
    s.viewerItemId = "l1";
    s.viewerVisible = true;
    EXPECT_EQ(write_front_state(s),
              R"({"authenticated":true,"offline":true,"items":[{"id":"a1","title":"备课\t","url":"https://a/?q=\"x\"",)"
              R"("color":"teal","icon":null},{"id":"a2","title":"t","url":"u","color":"c","icon":"data:,"}],)"
              R"("local":[{"id":"l1","title":"本地","filename":"课件.html"},{"id":"l2","title":"","filename":""}],)"
              R"("lastValidated":-9223372036854775808,"autoStart":true,"defaultId":"a2","expanded":true,)"
              R"("radialOpen":true,"viewerItemId":"l1","viewerVisible":true})");
}

TEST(FrontState, IllFormedPathBecomesReplacementCharacter) {
    const auto views = collect_local_views({LocalItem{"1", "t", test::not_unicode_path("y.html")}});
    ASSERT_EQ(views.size(), 1u);
    // UTF-8 forms of lone surrogates start with byte 0xED and are ill-formed. The three bytes
    // looked for next are U+FFFD, the replacement character.
    EXPECT_EQ(views[0].filename.find('\xED'), std::string::npos);
    EXPECT_NE(views[0].filename.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(views[0].filename.substr(views[0].filename.size() - 6), "y.html");
}

TEST(FrontState, ViewerVisibility) {
    struct Case {
        const char* name;
        bool exists;
        bool visible;
        bool minimized;
        // Null when both queries answer; otherwise the shell operation that is made to fail.
        const char* failing_query;
        bool expected;
    };
    const Case cases[] = {
        {"no viewer", false, false, false, nullptr, false},
        {"shown", true, true, false, nullptr, true},
        {"hidden", true, false, false, nullptr, false},
        {"minimised", true, true, true, nullptr, false},
        {"visibility query fails", true, true, false, "viewer.is_visible", false},
        {"minimised query fails", true, true, false, "viewer.is_minimized", false},
    };
    for (const auto& c : cases) {
        // A new fixture for each row keeps the viewer window and the injected failure of one row
        // out of the next.
        AppFixture f;
        if (c.exists) {
            shell::WindowOptions o;
            o.label = viewer_label;
            auto viewer = f.shell.add_window(o);
            auto st = viewer->state();
            st.visible = c.visible;
            st.minimized = c.minimized;
            viewer->set_state(st);
        }
        if (c.failing_query) f.shell.fail(c.failing_query, "query failed");
        f.app.shared.lock()->viewerItemId = "item";
        auto state = front_state(f.app);
        ASSERT_TRUE(state.ok()) << c.name;
        EXPECT_EQ(state->viewerVisible, c.expected) << c.name;
        // The item id is reported even where no viewer window exists, since it comes from the
        // shared state and not from the window.
        EXPECT_EQ(state->viewerItemId, "item") << c.name;
    }
}

TEST(FrontState, EmitSendsTheStateToEveryWindowAndIgnoresFailures) {
    AppFixture f;
    emit_state(f.app);
    // Sent by the main thread, once for the changes announced until it runs.
    EXPECT_TRUE(f.shell.events().empty());
    emit_state(f.app);
    // Two announcements share one posted task, so a burst of changes costs the pages a single
    // update.
    EXPECT_EQ(f.shell.posted(), 1u);
    f.shell.run_posted();
    const auto events = f.shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "");
    EXPECT_EQ(events[0].name, "state-changed");
    EXPECT_EQ(events[0].payload, write_front_state(*front_state(f.app)));
    f.shell.fail("emit", "no windows");
    emit_state(f.app);  // nothing to report
    f.shell.run_posted();
    // The count stays at one: the failed emit recorded nothing.
    EXPECT_EQ(f.shell.events().size(), 1u);
    // An operation that emits succeeds all the same: the failed emit is not its failure.
    auto changed = set_auto_start(f.app, true);
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_TRUE(f.autostart.enabled);
    f.shell.run_posted();
    f.shell.clear_failures();
    emit_state(f.app);
    f.shell.run_posted();
    // One more event than before the failures shows that a failed emit does not block later ones,
    // and that the emit of set_auto_start was lost without being repeated.
    EXPECT_EQ(f.shell.events().size(), 2u);
}

}  // namespace
}  // namespace tessaline
