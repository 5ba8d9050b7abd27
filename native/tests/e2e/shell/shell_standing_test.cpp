// The real GTK/WebKit shell under a display: a standing answer spares the page's polls their
// round trip to native code until native code withdraws or replaces it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <string>

#include "app_context.hpp"
#include "net/url.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "script_page.hpp"

namespace tessaline {
namespace {

// A page loaded into the shell polls native code repeatedly, and the command handler installs a
// standing answer while serving the first poll, so the page's list of replies shows which side
// answered. The page reports through an image request to the local scheme, whose handler stores
// the JSON and ends the main loop. The assertions then compare the reply lists with the handler's
// own count of polls. Native replies say "native" and the standing answer says "page", so the two
// can be told apart.
TEST(ShellStanding, PollsAnsweredInThePageUntilWithdrawnOrReplaced) {
    ASSERT_TRUE(shell::gtk::GtkShell::init_toolkit().ok());
    shell::gtk::GtkShell* shell_ptr = nullptr;
    int native_polls = 0;
    std::chrono::milliseconds refresh{60'000};
    std::string answer = R"(["page"])";
    std::mutex mutex;
    nlohmann::json report;

    shell::gtk::ShellHandlers handlers;
    handlers.commands = [&](shell::Invocation& call) {
        if (call.command == "poll") {
            ++native_polls;
            // Installed before the reply goes out, so a page that polls again on receiving it
            // already finds the answer in place.
            shell_ptr->set_standing_answer(call.window_label, "poll", answer, refresh);
            call.responder->resolve(R"(["native"])");
            return true;
        }
        if (call.command == "withdraw") {
            // The new interval is stored first because it outlives this call: later native polls
            // install their answer with it too.
            if (call.args.contains("refresh")) refresh = std::chrono::milliseconds(call.args["refresh"].get<int>());
            if (call.args.contains("answer")) {
                answer = call.args["answer"].get<std::string>();
                shell_ptr->set_standing_answer(call.window_label, "poll", answer, refresh);
            } else {
                shell_ptr->set_standing_answer(call.window_label, "poll", std::nullopt, refresh);
            }
            (void)shell_ptr->emit("withdrawn", "null");
            call.responder->resolve("null");
            return true;
        }
        if (call.command == "other") {
            call.responder->resolve(R"("native")");
            return true;
        }
        return false;
    };
    handlers.local_scheme = [&](const std::string&, const std::string& uri, const std::string&) {
        auto url = net::parse_url(uri);
        if (url && url->path() == "/report" && url->query()) {
            std::lock_guard lock(mutex);
            // With exceptions off, malformed JSON becomes a discarded value, which the is_object
            // check below rejects.
            report = nlohmann::json::parse(net::percent_decode(*url->query()), nullptr, false);
            shell_ptr->exit(0);
        }
        return shell::SchemeResponse{404, {{"content-type", "text/plain"}}, "Not found", std::nullopt};
    };

    auto context = config::build_app_context(embedded_asset_table(), "https://service.test");
    context.assets = std::make_unique<test::ScriptPage>("standing", "standing.js", TESSALINE_STANDING_SCRIPT);
    context.settings.content_security_policy =
        "default-src 'self'; script-src 'self'; img-src 'self' tessaline-local:; connect-src 'none'";
    shell::gtk::GtkShell shell(std::move(context), std::move(handlers));
    // The handlers reach the shell through this variable, so it must be set before run().
    shell_ptr = &shell;
    g_timeout_add_seconds(60, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    (void)shell.run();

    std::lock_guard lock(mutex);
    ASSERT_TRUE(report.is_object()) << "the page never reported";
    ASSERT_FALSE(report.contains("error")) << report.dump();
    const auto list = [](std::initializer_list<const char*> items) {
        auto out = nlohmann::json::array();
        for (const char* item : items) out.push_back(item);
        return out;
    };
    auto standing = list({"native"});
    // One native reply plus 19 from the page makes the 20 polls.
    for (int i = 1; i < 20; ++i) standing.push_back("page");
    EXPECT_EQ(report["standing"], standing);
    EXPECT_EQ(report["afterWithdrawal"], list({"native", "page", "page"}));
    EXPECT_EQ(report["noRefresh"], list({"native", "native", "native"}));
    EXPECT_EQ(report["replaced"], list({"changed", "changed"}));
    // A command without a standing answer of its own is not answered by another's.
    EXPECT_EQ(report["other"], "native");
    // The round trips: 1 of 20, 1 of 3, 3 of 3, none of 2.
    EXPECT_EQ(native_polls, 5);
}

}  // namespace
}  // namespace tessaline
