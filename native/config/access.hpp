#pragma once

// Which page may call what. Shell commands ("plugin:…") follow the grant; the program's
// own commands are answered only for its own pages in its own windows.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::config {

inline constexpr std::string_view shell_command_prefix = "plugin:";

struct GrantEntry {
    bool local_only = true;
    std::vector<std::string> window_patterns;
};

class PermissionAuthority {
public:
    PermissionAuthority(std::map<std::string, std::vector<GrantEntry>> allowed,
                        std::map<std::string, std::vector<GrantEntry>> denied);

    // `local`: the page comes from the program's own asset origin.
    [[nodiscard]] bool allows(std::string_view command, std::string_view window_label, bool local) const;

    [[nodiscard]] const std::map<std::string, std::vector<GrantEntry>>& allowed() const { return allowed_; }

    // Whether any call at all may pass for a window of that label.
    [[nodiscard]] bool reaches(std::string_view window_label) const;

private:
    std::map<std::string, std::vector<GrantEntry>> allowed_;
    std::map<std::string, std::vector<GrantEntry>> denied_;
};

// The windows that show the program's own pages.
[[nodiscard]] const std::vector<std::string>& granted_windows();

// The program's one capability: the shell's default command sets for its own windows.
[[nodiscard]] PermissionAuthority build_permission_authority();

// Glob match of a window label: '*' any run, '?' one character.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tessaline::config
