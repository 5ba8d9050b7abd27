#include "app_context.hpp"

#include <gtest/gtest.h>

#include <set>

#include "access.hpp"

namespace tessaline::config {
namespace {

TEST(AccessGrant, DecisionTable) {
    const auto authority = build_permission_authority();
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    };
    const Case cases[] = {
        // The program's own commands: its own pages in its own windows.
        {"front_state", "main", true, true},
        {"broadcast_drain", "broadcast", true, true},
        {"open_timer", "timer", true, true},
        {"quit_app", "viewer", true, false},
        {"logout", "viewer", false, false},
        {"front_state", "main", false, false},
        {"front_state", "Main", true, false},
        {"front_state", "", true, false},
        // Event subscription and queries of the default sets.
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|listen", "broadcast", true, true},
        {"plugin:event|listen", "timer", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:window|inner_size", "main", true, true},
        {"plugin:event|listen", "viewer", true, false},
        {"plugin:window|inner_size", "viewer", false, false},
        {"plugin:event|listen", "main", false, false},
        // Window changes and plug-ins are granted to nobody.
        {"plugin:window|set_size", "main", true, false},
        {"plugin:window|hide", "main", true, false},
        {"plugin:window|set_always_on_top", "main", true, false},
        {"plugin:window|close", "main", true, false},
        {"plugin:autostart|enable", "main", true, false},
        {"plugin:dialog|open", "main", true, false},
        {"plugin:opener|open_url", "main", true, false},
        {"plugin:nothing|here", "main", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authority.allows(c.command, c.window, c.local), c.allowed)
            << c.command << " in " << c.window << (c.local ? " (local)" : " (remote)");
    }
}

TEST(AccessGrant, HoldsTheNinetyTwoDefaultCommandsForThreeWindows) {
    const auto authority = build_permission_authority();
    EXPECT_EQ(authority.allowed().size(), 92u);
    EXPECT_EQ(authority.allowed().begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(authority.allowed().rbegin()->first, "plugin:window|title");
    for (const auto& [name, entries] : authority.allowed()) {
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_TRUE(entries[0].local_only);
        EXPECT_EQ(entries[0].window_patterns, (std::vector<std::string>{"broadcast", "main", "timer"}));
    }
}

TEST(GlobMatch, Patterns) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "mainx"));
    EXPECT_TRUE(glob_match("view*", "viewer"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("t?mer", "timer"));
    EXPECT_FALSE(glob_match("t?mer", "tmer"));
    EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
    EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
}

TEST(SecurityPolicy, SixDirectivesWithTheServiceOrigins) {
    EXPECT_EQ(content_security_policy("https://tessaline.example"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src ipc: http://ipc.localhost https://tessaline.example wss://tessaline.example; "
              "object-src 'none'");
    // A test build's base URL carries a port, and so do its origins.
    EXPECT_NE(content_security_policy("https://localhost:8443").find("https://localhost:8443 wss://localhost:8443;"),
              std::string::npos);
}

TEST(SecurityPolicy, PageHashesGoIntoScriptSrc) {
    const std::vector<HashSource> hashes{{HashKind::script, "'sha256-a'"}, {HashKind::script, "'sha256-b'"},
                                         {HashKind::style, "'sha256-c'"}};
    EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'", hashes),
              "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self' 'sha256-c'; "
              "object-src 'none'");
    EXPECT_EQ(policy_with_hashes("script-src 'self'", {}), "script-src 'self'");
}

TEST(SemanticVersion, Parses) {
    const auto v = parse_semantic_version("0.1.0-beta.17");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, (SemanticVersion{0, 1, 0, "beta.17", ""}));
    EXPECT_EQ(parse_semantic_version("1.2.3+build.5")->build, "build.5");
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3+"}) {
        EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
    }
}

TEST(AppContext, MainWindowAndIdentity) {
    const AppContext context = build_app_context(embedded_asset_table(), "https://tessaline.example");
    EXPECT_EQ(context.settings.product_name, "Tessaline Desktop Lite");
    EXPECT_EQ(context.settings.version, "0.1.0-beta.17");
    EXPECT_EQ(context.settings.identifier, "com.morvenhal.tessaline.desktop.lite");
    EXPECT_TRUE(context.settings.global_page_api);
    EXPECT_EQ(context.settings.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.ico"}));
    ASSERT_EQ(context.settings.windows.size(), 1u);
    const auto& main = context.settings.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "塔岚桌面端");
    EXPECT_EQ(main.width, 74.0);
    EXPECT_EQ(main.height, 74.0);
    EXPECT_EQ(main.min_width, 74.0);
    EXPECT_EQ(main.min_height, 74.0);
    EXPECT_FALSE(main.resizable);
    EXPECT_TRUE(main.transparent);
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.decorations);
    EXPECT_TRUE(main.always_on_top);
    EXPECT_TRUE(main.skip_taskbar);
    EXPECT_FALSE(main.shadow);
    EXPECT_EQ(context.package.name, "Tessaline Desktop Lite");
    EXPECT_EQ(context.package.package_name, "tessaline-desktop");
    EXPECT_EQ(context.package.version.pre_release, "beta.17");
    EXPECT_EQ(context.default_window_icon.width, 48u);
    EXPECT_EQ(context.default_window_icon.rgba.size(), 9216u);
    EXPECT_FALSE(context.app_icon.has_value());
    ASSERT_EQ(context.bridge_scripts.size(), 4u);
    EXPECT_NE(context.bridge_scripts[0].find("__HOST__"), std::string_view::npos);
    EXPECT_NE(context.bridge_scripts[1].find("'autostart'"), std::string_view::npos);
    EXPECT_NE(context.bridge_scripts[2].find("'dialog'"), std::string_view::npos);
    EXPECT_NE(context.bridge_scripts[3].find("'opener'"), std::string_view::npos);
    ASSERT_NE(context.assets, nullptr);
}

}  // namespace
}  // namespace tessaline::config
