#pragma once

// Start-up: the setup hook and a later start of the program. It starts the tasks of the service
// client and the broadcast receiver, so it sits above them, beside the command table.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessaline {

class App;

// "教室 " and the first six characters of the device id (all of it when shorter).
[[nodiscard]] std::string default_device_name(const std::string& device_id);

// Runs once on the main thread when the event loop starts: store, identity, sign-in cookie,
// broadcast window, the bubble on screen, the background tasks.
[[nodiscard]] Result<void> setup_app(App& app, const std::filesystem::path& data_dir);

// A later start of the program: the running instance opens its panel.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tessaline
