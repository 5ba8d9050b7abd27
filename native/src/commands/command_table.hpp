#pragma once

// The table of the program's commands, and the bodies of those that belong to no other module.
// It sits above the desktop core, the service client and the broadcast receiver, and reaches
// all three; none of them reaches back.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

namespace tessaline {

class App;

inline constexpr const char* device_name_invalid_text = "教室名称应为 1–40 字";

[[nodiscard]] const std::vector<CommandEntry>& command_table();

// The shell's command handler: dispatch_command over command_table().
bool dispatch_command(App& app, shell::Invocation& call);

[[nodiscard]] Result<void> open_config(App& app);
[[nodiscard]] CommandResult set_auto_start(App& app, bool value);
[[nodiscard]] CommandResult device_info(App& app);
[[nodiscard]] Result<void> save_device_name(App& app, const std::string& name);

}  // namespace tessaline
