#pragma once

// Start at sign-in on a freedesktop.org desktop: an XDG autostart entry that starts the running
// executable by its absolute path, written when switched on and removed when switched off.

#include <filesystem>
#include <string>

#include "platform/autostart.hpp"
#include "base/result.hpp"

namespace tessaline::platform {

// "$XDG_CONFIG_HOME/autostart/tessaline-desktop.desktop" (~/.config when the variable is unset).
[[nodiscard]] std::filesystem::path autostart_entry_path();

// The absolute path of the running executable.
[[nodiscard]] Result<std::filesystem::path> running_executable();

// The entry's whole text; fails for a path that a desktop entry cannot carry (not UTF-8,
// control characters other than tab, line feed and carriage return).
[[nodiscard]] Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

class XdgAutoStart final : public AutoStart {
public:
    // An executable that could not be resolved makes enable() fail with its text.
    XdgAutoStart(std::filesystem::path entry_file, Result<std::filesystem::path> executable);

    // The current user's entry for this process's executable, resolved now, before an update
    // of the installed program could replace the file under it.
    [[nodiscard]] static XdgAutoStart for_running_program();

    [[nodiscard]] Result<void> enable() override;
    [[nodiscard]] Result<void> disable() override;

private:
    std::filesystem::path entry_file_;
    Result<std::filesystem::path> executable_;
};

}  // namespace tessaline::platform
