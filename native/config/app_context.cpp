/*
 * Assembles the AppContext that the webview shell starts from: window settings, security policy,
 * package data, permissions and embedded assets. build_app_context does the work in one pass,
 * calling content_security_policy for the policy text and parse_semantic_version to check the
 * program's own version. policy_with_hashes is a separate step that extends a finished policy for
 * one page. Nothing here keeps state between calls.
 */
#include "app_context.hpp"

#include <charconv>
#include <stdexcept>

#include "identity.hpp"
#include "window_labels.hpp"

namespace tessaline::config {
namespace {

// Accepts plain decimal digits only: "0" passes, while "01", an empty text, a sign, trailing
// characters as in "1x" and a value beyond 64 bits all fail.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Checks dot-separated parts, each nonempty and made of ASCII letters, digits and hyphens. In
// "a..b" or "a." one part comes out empty, which fails the whole text.
bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (const char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The host part of "scheme://host[:port]": the origins of the policy name the host only,
// and a port when the base URL carries one.
std::string_view authority_of(std::string_view base_url) {
    const auto sep = base_url.find("://");
    std::string_view rest = sep == std::string_view::npos ? base_url : base_url.substr(sep + 3);
    const auto slash = rest.find('/');
    return slash == std::string_view::npos ? rest : rest.substr(0, slash);
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    // The build part is cut off first because it may itself contain a hyphen. "1.2.3-rc.1+5"
    // yields build "5", then pre-release "rc.1", and leaves "1.2.3" for the numbers; in
    // "1.2.3+a-b" the hyphen stays in the build part.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre_release)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto dot1 = text.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    const auto dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, dot1), v.major) || !parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
        !parse_number(text.substr(dot2 + 1), v.patch)) {
        return std::nullopt;
    }
    return v;
}

std::string content_security_policy(std::string_view service_base_url) {
    const std::string host(authority_of(service_base_url));
    std::string policy;
    policy += "default-src 'self'; ";
    policy += "script-src 'self'; ";
    policy += "style-src 'self'; ";
    policy += "img-src 'self' data:; ";
    policy += "connect-src ipc: http://ipc.localhost https://" + host + " wss://" + host + "; ";
    policy += "object-src 'none'";
    return policy;
}

// Copies the policy directive by directive, keeping its separators and spacing, so with no hashes
// the text comes back unchanged. A policy lacking script-src or style-src gains nothing for that
// kind, as no directive is added.
std::string policy_with_hashes(std::string_view policy, const std::vector<HashSource>& hashes) {
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string directive(policy.substr(start, end - start));
        // Directives after the first usually begin with the space that follows the semicolon; it
        // is skipped for the comparison but kept in the output.
        const auto name_start = directive.find_first_not_of(' ');
        const std::string_view name =
            name_start == std::string::npos ? std::string_view{} : std::string_view(directive).substr(name_start);
        // The space in the compared prefix keeps longer names such as "script-src-elem" from
        // matching. Both answers are taken before any hash is appended, because growing the
        // directive can invalidate the name view.
        const bool script = name.substr(0, 11) == "script-src " || name == "script-src";
        const bool style = name.substr(0, 10) == "style-src " || name == "style-src";
        for (const auto& hash : hashes) {
            if ((script && hash.kind == HashKind::script) || (style && hash.kind == HashKind::style)) {
                directive += ' ';
                directive += hash.text;
            }
        }
        out += directive;
        if (end == policy.size()) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

AppContext build_app_context(AssetTable table, std::string_view service_base_url) {
    AppSettings settings;
    settings.product_name = identity::product_name;
    settings.version = identity::version;
    settings.identifier = identity::identifier;

    WindowSettings main;
    main.label = main_label;
    main.url = "index.html";
    main.title = "塔岚桌面端";
    main.width = 74.0;
    main.height = 74.0;
    // The minimum equals the starting size, so raising one without the other changes how the
    // window may shrink.
    main.min_width = 74.0;
    main.min_height = 74.0;
    main.resizable = false;
    main.transparent = true;
    main.visible = false;
    main.decorations = false;
    main.always_on_top = true;
    main.skip_taskbar = true;
    main.shadow = false;
    settings.windows.push_back(std::move(main));

    settings.content_security_policy = content_security_policy(service_base_url);
    settings.global_page_api = true;
    settings.frontend_dir = "../src";
    settings.bundle_icons = {"icons/icon.png", "icons/icon.ico"};

    auto assets = std::make_unique<EmbeddedAssets>(table);

    auto version = parse_semantic_version(identity::version);
    // Without a valid version no context is built; the exception leaves before anything is
    // returned.
    if (!version) throw std::logic_error("the program's version is not a semantic version");
    PackageMetadata package{identity::product_name, *version, "", identity::description, identity::package_name};

    // Positional initialisation: the values must stay in the member order of AppContext. The
    // application icon is left empty, while the default window icon is filled in.
    return AppContext{std::move(settings), std::move(package),     std::nullopt, default_window_icon(),
                      build_permission_authority(), std::move(assets), bridge_scripts()};
}

}  // namespace tessaline::config
