#pragma once

// The configuration the program hands to its webview shell before the shell starts.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access.hpp"
#include "assets.hpp"
#include "window_labels.hpp"

namespace tessaline::config {

struct WindowSettings {
    std::string label{main_label};
    std::string url = "index.html";
    std::string title;
    double width = 800.0;
    double height = 600.0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool resizable = true;
    bool transparent = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
};

struct AppSettings {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::string content_security_policy;
    bool global_page_api = false;
    std::string frontend_dir;
    std::vector<std::string> bundle_icons;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
    bool operator==(const SemanticVersion&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nothing when the text is not such a version.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageMetadata {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppSettings settings;
    PackageMetadata package;
    std::optional<IconImage> app_icon;
    IconImage default_window_icon;
    PermissionAuthority authority;
    std::unique_ptr<AssetLookup> assets;
    std::span<const std::string_view> bridge_scripts;
};

// The pages' security policy; the service's https and wss origins come from its base URL.
[[nodiscard]] std::string content_security_policy(std::string_view service_base_url);

// The policy sent with one page: its hash sources added to script-src (and style-src).
[[nodiscard]] std::string policy_with_hashes(std::string_view policy, const std::vector<HashSource>& hashes);

// The four page-bridge scripts in injection order, as carried in read-only data.
[[nodiscard]] std::span<const std::string_view> bridge_scripts();

[[nodiscard]] AppContext build_app_context(AssetTable table, std::string_view service_base_url);

}  // namespace tessaline::config
