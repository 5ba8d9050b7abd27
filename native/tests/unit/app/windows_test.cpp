/*
 * Drives the timer and broadcast windows through a fake shell and checks how they are built,
 * shown, closed and how their errors come back. The timer is built on demand and is gone once
 * closed, and opening it successfully collapses the panel. The broadcast window has to be created
 * before its visibility can change, and closing it merely hides it. Failures are injected by
 * operation name and stay in force until cleared.
 */
#include "app/windows.hpp"

#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using test::AppFixture;

TEST(TimerWindow, BuiltOnceThenShownRestoredAndFocused) {
    AppFixture f;
    // Starts with the panel expanded, so that its return to the bubble can be seen further down.
    f.app.shared.lock()->expanded = true;
    ASSERT_TRUE(open_timer(f.app).ok());
    auto timer = f.shell.window(timer_label);
    ASSERT_NE(timer, nullptr);
    const auto& o = timer->options();
    EXPECT_EQ(o.url.value, "timer.html");
    EXPECT_EQ(o.title, "课堂倒计时");
    EXPECT_EQ(o.inner_size, (shell::LogicalSize{380, 340}));
    EXPECT_EQ(o.min_inner_size, (shell::LogicalSize{270, 240}));
    EXPECT_TRUE(o.resizable);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_TRUE(o.visible);
    EXPECT_FALSE(o.skip_taskbar);
    EXPECT_FALSE(f.app.shared.lock()->expanded);  // the panel returned to the bubble

    auto st = timer->state();
    st.minimized = true;
    timer->set_state(st);
    // Drops the entries of the first open, so that the indices below count from the second.
    f.shell.clear_log();
    ASSERT_TRUE(open_timer(f.app).ok());
    const auto ops = f.shell.operations();
    // Stops the test before the indexing below could run past the end. More operations may follow
    // the three that are compared.
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{ops[0], ops[1], ops[2]}),
              (std::vector<std::string>{"timer.show", "timer.unminimize", "timer.set_focus"}));
    EXPECT_FALSE(timer->state().minimized);
    for (const auto& op : ops) EXPECT_NE(op, "build.timer");
}

TEST(TimerWindow, FailuresKeepThePanel) {
    AppFixture f;
    f.app.shared.lock()->expanded = true;
    f.shell.fail("build.timer", "cannot build");
    EXPECT_EQ(open_timer(f.app).error(), "cannot build");
    // The panel collapses only when the open succeeds; otherwise the user would lose it and get no
    // timer.
    EXPECT_TRUE(f.app.shared.lock()->expanded);

    f.shell.clear_failures();
    ASSERT_TRUE(open_timer(f.app).ok());
    // The successful open above collapsed the panel, so it is expanded again before the next
    // failure.
    f.app.shared.lock()->expanded = true;
    f.shell.fail("timer.show", "cannot show");
    EXPECT_EQ(open_timer(f.app).error(), "cannot show");
    EXPECT_TRUE(f.app.shared.lock()->expanded);

    // After the user closed it, a new one is built.
    f.shell.clear_failures();
    // A true result means the window really closes; the broadcast window below answers false to
    // the same request.
    ASSERT_TRUE(f.shell.window(timer_label)->request_close());
    ASSERT_TRUE(open_timer(f.app).ok());
    EXPECT_NE(f.shell.window(timer_label), nullptr);
}

TEST(BroadcastWindow, HiddenCentredOffTheTaskbarAndCloseOnlyHides) {
    AppFixture f;
    ASSERT_TRUE(create_broadcast_window(f.app).ok());
    auto window = f.shell.window(broadcast_label);
    ASSERT_NE(window, nullptr);
    const auto& o = window->options();
    EXPECT_EQ(o.url.value, "broadcast.html");
    EXPECT_EQ(o.title, "课堂广播");
    EXPECT_EQ(o.inner_size, (shell::LogicalSize{760, 420}));
    EXPECT_EQ(o.min_inner_size, (shell::LogicalSize{400, 240}));
    EXPECT_FALSE(o.visible);
    EXPECT_TRUE(o.center);
    EXPECT_TRUE(o.skip_taskbar);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_TRUE(o.autoplay_without_gesture);
    EXPECT_TRUE(o.timers_while_hidden);

    ASSERT_TRUE(broadcast_visibility(f.app, true).ok());
    EXPECT_TRUE(window->state().visible);
    // The close is refused and turned into a hide, so the same window object is still registered
    // and can be shown again.
    EXPECT_FALSE(window->request_close());
    EXPECT_FALSE(window->state().visible);
    EXPECT_EQ(f.shell.window(broadcast_label), window);
}

TEST(BroadcastWindow, Visibility) {
    AppFixture f;
    // Nothing creates the window on demand: before create_broadcast_window the call fails.
    EXPECT_EQ(broadcast_visibility(f.app, true).error(), "广播窗口不可用");
    ASSERT_TRUE(create_broadcast_window(f.app).ok());
    auto window = f.shell.window(broadcast_label);
    auto st = window->state();
    st.minimized = true;
    window->set_state(st);
    ASSERT_TRUE(broadcast_visibility(f.app, true).ok());
    EXPECT_TRUE(window->state().visible);
    EXPECT_FALSE(window->state().minimized);
    EXPECT_TRUE(window->state().focused);
    ASSERT_TRUE(broadcast_visibility(f.app, false).ok());
    ASSERT_TRUE(broadcast_visibility(f.app, false).ok());  // already hidden
    EXPECT_FALSE(window->state().visible);

    // Ignored failures and the ones that count.
    f.shell.fail("broadcast.set_focus", "x");
    f.shell.fail("broadcast.unminimize", "x");
    EXPECT_TRUE(broadcast_visibility(f.app, true).ok());
    f.shell.fail("broadcast.set_always_on_top", "on top refused");
    // The focus and unminimize failures are still set at this point, but the error returned is the
    // one from keeping the window on top.
    EXPECT_EQ(broadcast_visibility(f.app, true).error(), "on top refused");
    f.shell.fail("broadcast.hide", "hide refused");
    EXPECT_EQ(broadcast_visibility(f.app, false).error(), "hide refused");
}

}  // namespace
}  // namespace tessaline
