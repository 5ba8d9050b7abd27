// The real GTK/WebKit shell under a display: pages reach commands and events through the
// bridge only where the grant allows it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "net/url.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "script_page.hpp"

namespace tessaline {
namespace {

using test::read_text;

// The environments of this process's web processes (WebKit starts them as its children).
std::vector<std::string> web_process_environments() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
        // After ") S " comes the parent's id.
        if (std::stol(stat.substr(close + 4)) != static_cast<long>(getpid())) continue;
        found.push_back(read_text(entry.path() / "environ"));
    }
    return found;
}

// Written from the scheme's threads, read after the loop ended.
struct Reports {
    std::mutex mutex;
    std::map<std::string, nlohmann::json> by_window;
};

config::AppContext test_context() {
    auto context = config::build_app_context(embedded_asset_table(), "https://service.test");
    context.assets = std::make_unique<test::ScriptPage>("probe", "probe.js", TESSALINE_PROBE_SCRIPT);
    context.settings.content_security_policy =
        "default-src 'self'; script-src 'self'; img-src 'self' tessaline-local:; connect-src 'none'";
    context.settings.windows[0].visible = true;
    return context;
}

TEST(ShellBridge, GrantedWindowReachesCommandsAndEventsOthersAreRefused) {
    ASSERT_TRUE(shell::gtk::GtkShell::init_toolkit().ok());
    Reports reports;
    shell::gtk::GtkShell* shell_ptr = nullptr;

    shell::gtk::ShellHandlers handlers;
    handlers.commands = [&shell_ptr](shell::Invocation& call) {
        if (call.command == "echo") {
            call.responder->resolve(call.args.dump());
            return true;
        }
        if (call.command == "fail_me") {
            call.responder->reject("教室名称应为 1–40 字");
            return true;
        }
        if (call.command == "emit_ping") {
            (void)shell_ptr->emit("ping", R"({"n":7})");
            (void)shell_ptr->emit("other", R"({"n":8})");
            call.responder->resolve("null");
            return true;
        }
        return false;
    };
    handlers.local_scheme = [&reports, &shell_ptr](const std::string& label, const std::string& uri, const std::string&) {
        auto url = net::parse_url(uri);
        std::lock_guard lock(reports.mutex);
        if (url && url->path() == "/report" && url->query()) {
            reports.by_window[label] = nlohmann::json::parse(net::percent_decode(*url->query()), nullptr, false);
        }
        if (reports.by_window.size() == 3) shell_ptr->exit(0);
        return shell::SchemeResponse{404, {{"content-type", "text/plain"}}, "Not found", std::nullopt};
    };
    handlers.setup = [&shell_ptr]() -> Result<void> {
        shell::WindowOptions viewer;
        viewer.label = "viewer";
        viewer.url = shell::PageUrl::app_page("index.html");
        auto built = shell_ptr->build_window(std::move(viewer));
        if (!built) return std::move(built).take_error();
        // Our own page served under another scheme counts as remote, also in a granted window.
        shell::WindowOptions remote;
        remote.label = "timer";
        remote.url = shell::PageUrl::external("tessaline-local://localhost/remote.html");
        auto other = shell_ptr->build_window(std::move(remote));
        if (!other) return std::move(other).take_error();
        return success();
    };
    // The remote page: the local scheme serves the same probe for any other path.
    auto scheme = handlers.local_scheme;
    handlers.local_scheme = [scheme](const std::string& label, const std::string& uri, const std::string& range) {
        if (uri.find("/remote.html") != std::string::npos) {
            return shell::SchemeResponse{200, {{"content-type", "text/html"}},
                                         "<!doctype html><meta charset=utf-8><script src=probe.js></script>", std::nullopt};
        }
        if (uri.find("/probe.js") != std::string::npos) {
            return shell::SchemeResponse{200, {{"content-type", "text/javascript"}}, read_text(TESSALINE_PROBE_SCRIPT),
                                         std::nullopt};
        }
        return scheme(label, uri, range);
    };

    shell::gtk::GtkShell shell(test_context(), std::move(handlers));
    shell_ptr = &shell;
    g_timeout_add_seconds(30, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    (void)shell.run();

    ASSERT_EQ(reports.by_window.count("main"), 1u) << "the main window never reported";
    const auto& main = reports.by_window["main"];
    EXPECT_EQ(main["modules"], nlohmann::json::parse(R"(["autostart","core","dialog","event","opener"])"));
    EXPECT_EQ(main["echo"]["value"], nlohmann::json::parse(R"({"a":1,"s":"教室"})"));
    EXPECT_EQ(main["noArgs"]["value"], nlohmann::json::object());
    EXPECT_EQ(main["unknown"]["error"], "Command no_such_command not found");
    EXPECT_EQ(main["failing"]["error"], "教室名称应为 1–40 字");
    EXPECT_FALSE(main["setSize"]["ok"].get<bool>());
    EXPECT_EQ(main["innerSize"]["error"], "Command plugin:window|inner_size not found");  // granted, not offered
    EXPECT_FALSE(main["autostart"]["ok"].get<bool>());
    EXPECT_TRUE(main["replaceHost"]["value"].get<bool>());
    EXPECT_EQ(main["listen"]["value"], "subscribed");
    ASSERT_EQ(main["received"].size(), 1u) << main.dump();
    EXPECT_EQ(main["received"][0]["event"], "ping");
    // The page hooked everything a call might pass through: it saw its calls, never the key.
    ASSERT_FALSE(main["seen"].empty());
    EXPECT_EQ(main.dump().find(shell.bridge_key()), std::string::npos) << main["seen"].dump();
    EXPECT_TRUE(main["hasChannel"].get<bool>());
    EXPECT_EQ(main["received"][0]["payload"], nlohmann::json::parse(R"({"n":7})"));
    EXPECT_TRUE(main["received"][0]["id"].is_number());

    // The windows of the program's own pages ("main", "viewer" here) share one web process, started with
    // the small-page options; the remote page has a process of its own with WebKit's defaults.
    const auto environments = web_process_environments();
    ASSERT_EQ(environments.size(), 2u);
    int tuned = 0;
    for (const auto& environment : environments) {
        const bool with_options = environment.find(std::string("Malloc=1") + '\0') != std::string::npos;
        EXPECT_EQ(with_options, environment.find(std::string("JSC_useJIT=0") + '\0') != std::string::npos);
        EXPECT_EQ(with_options, environment.find(std::string("JSC_numberOfGCMarkers=1") + '\0') != std::string::npos);
        tuned += with_options ? 1 : 0;
    }
    EXPECT_EQ(tuned, 1);
    EXPECT_EQ(std::getenv("Malloc"), nullptr) << "the options stay with the first web process";

    for (const char* refused : {"viewer", "timer"}) {
        ASSERT_EQ(reports.by_window.count(refused), 1u) << refused << " never reported";
        const auto& page = reports.by_window[refused];
        EXPECT_EQ(page["hostType"], "object") << refused;
        EXPECT_FALSE(page["echo"]["ok"].get<bool>()) << refused;
        EXPECT_FALSE(page["listen"]["ok"].get<bool>()) << refused;
        EXPECT_TRUE(page["received"].empty()) << refused;
        EXPECT_EQ(page.dump().find(shell.bridge_key()), std::string::npos) << refused;
    }
    // The viewer can never call anything: it has no channel at all.
    EXPECT_FALSE(reports.by_window["viewer"]["hasChannel"].get<bool>());
    EXPECT_TRUE(reports.by_window["timer"]["hasChannel"].get<bool>());
}

}  // namespace
}  // namespace tessaline
