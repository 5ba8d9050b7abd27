#pragma once

// The command bridge: one table of the program's commands, exact names, arguments read in
// the table's order, synchronous commands on the calling (main) thread and asynchronous
// ones as tasks of the runtime that answer the call themselves.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tessaline {

class App;

inline constexpr const char* device_name_invalid_text = "教室名称应为 1–40 字";

// The call's argument object; each read fails with the invalid-args text.
class CommandArgs {
public:
    CommandArgs(std::string command, nlohmann::json args) : command_(std::move(command)), args_(std::move(args)) {}

    [[nodiscard]] Result<std::string> string(std::string_view name) const;
    [[nodiscard]] Result<bool> boolean(std::string_view name) const;
    [[nodiscard]] Result<double> number(std::string_view name) const;

private:
    [[nodiscard]] Error invalid(std::string_view name, const std::string& reason) const;
    [[nodiscard]] const nlohmann::json* member(std::string_view name) const;

    std::string command_;
    nlohmann::json args_;
};

// A command's answer: JSON text, or one error text.
using CommandResult = Result<std::string>;
using SyncCommand = std::function<CommandResult(App&, const CommandArgs&)>;
using AsyncCommand = std::function<boost::asio::awaitable<CommandResult>(App&, CommandArgs)>;

struct CommandEntry {
    std::string name;
    SyncCommand sync;    // set for commands answered on the main thread
    AsyncCommand async;  // set for commands run as tasks
};

[[nodiscard]] const std::vector<CommandEntry>& command_table();

// False for a name no command has; the shell then answers "Command … not found".
bool dispatch_command(App& app, shell::Invocation& call);
bool dispatch_command(App& app, shell::Invocation& call, const std::vector<CommandEntry>& table);

// Bodies that belong to no other module.
[[nodiscard]] Result<void> open_config(App& app);
[[nodiscard]] CommandResult set_auto_start(App& app, bool value);
[[nodiscard]] CommandResult device_info(App& app);
[[nodiscard]] Result<void> save_device_name(App& app, const std::string& name);

}  // namespace tessaline
