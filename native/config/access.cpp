/*
 * Decides whether a page in a given window may run a named command. build_permission_authority
 * expands the built-in command sets into a map of grants, and PermissionAuthority answers
 * questions against that map without changing it. Shell commands go through the denied and allowed
 * tables, where window labels are matched as globs; other commands need a local page in a window
 * listed by granted_windows. Both static tables are filled on first use and then only read.
 */
#include "access.hpp"

#include <array>
#include <utility>

#include "window_labels.hpp"

namespace tessaline::config {
namespace {

// Holds views, not copies, so each name must outlive the table. The string literals below do, but
// a temporary string would not.
struct CommandSet {
    std::string_view module;
    std::vector<std::string_view> commands;
};

// The shell's default sets, module by module; no plug-in module and no command that
// sizes, moves, shows, hides, focuses or closes a window.
const std::array<CommandSet, 9>& default_sets() {
    // The count in the array type goes with the list: a tenth set fails to compile until the
    // number is raised, while a removed one would leave an empty set at the end.
    static const std::array<CommandSet, 9> sets{{
        {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"window",
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
          "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
          "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
          "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"resources", {"close"}},
        {"menu",
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
          "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    }};
    return sets;
}

// The patterns are alternatives, so one match is enough, and an entry with no patterns fits no
// window.
bool entry_fits(const GrantEntry& entry, std::string_view window_label, bool local) {
    if (entry.local_only && !local) return false;
    for (const auto& pattern : entry.window_patterns) {
        if (glob_match(pattern, window_label)) return true;
    }
    return false;
}

bool any_fits(const std::map<std::string, std::vector<GrantEntry>>& table, std::string_view command,
              std::string_view window_label, bool local) {
    // The map is keyed by std::string with the default ordering, which cannot search by view,
    // hence the temporary string.
    const auto it = table.find(std::string(command));
    if (it == table.end()) return false;
    for (const auto& entry : it->second) {
        if (entry_fits(entry, window_label, local)) return true;
    }
    return false;
}

}  // namespace

// Matches without recursion by remembering only the latest star. For pattern "a*bc" and text
// "abbc", the star first takes nothing, "b" matches, then "c" meets the second "b"; the star takes
// one character more and "bc" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Dead end: go back to just after the star and let it swallow one more character of
            // the text.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so what remains of the pattern may only have been stars. An empty
    // pattern therefore matches only an empty text.
    return p == pattern.size();
}

PermissionAuthority::PermissionAuthority(std::map<std::string, std::vector<GrantEntry>> allowed,
                                         std::map<std::string, std::vector<GrantEntry>> denied)
    : allowed_(std::move(allowed)), denied_(std::move(denied)) {}

bool PermissionAuthority::allows(std::string_view command, std::string_view window_label, bool local) const {
    // substr shortens itself when the command is shorter than the prefix, so a short or empty name
    // simply compares unequal.
    if (command.substr(0, shell_command_prefix.size()) == shell_command_prefix) {
        // Denials are asked first, so a denied entry wins over an allowed one. A command in
        // neither table is refused.
        if (any_fits(denied_, command, window_label, local)) return false;
        return any_fits(allowed_, command, window_label, local);
    }
    // The program's own commands: its own pages in its own windows only.
    if (!local) return false;
    for (const auto& label : granted_windows()) {
        if (label == window_label) return true;
    }
    return false;
}

bool PermissionAuthority::reaches(std::string_view window_label) const {
    for (const auto& label : granted_windows()) {
        if (label == window_label) return true;
    }
    for (const auto& [command, entries] : allowed_) {
        for (const auto& entry : entries) {
            // Asks as a local page would, so entries marked local_only count too.
            if (entry_fits(entry, window_label, true)) return true;
        }
    }
    return false;
}

// These labels are compared exactly in allows and reaches but serve as glob patterns in the built
// grants, so a label containing '*' or '?' would mean different things in the two places.
const std::vector<std::string>& granted_windows() {
    static const std::vector<std::string> labels{std::string(broadcast_label), std::string(main_label),
                                                std::string(timer_label)};
    return labels;
}

PermissionAuthority build_permission_authority() {
    std::map<std::string, std::vector<GrantEntry>> allowed;
    for (const auto& set : default_sets()) {
        for (const auto command : set.commands) {
            // Builds the full name that callers send, such as "plugin:path|join". It has to start
            // with shell_command_prefix, or allows would never look the entry up.
            std::string name = "plugin:";
            name += set.module;
            name += '|';
            name += command;
            allowed[name].push_back(GrantEntry{true, granted_windows()});
        }
    }
    return PermissionAuthority(std::move(allowed), {});
}

}  // namespace tessaline::config
