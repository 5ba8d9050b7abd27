#pragma once

#include <filesystem>

namespace tessaline::platform {

// The per-user data folder of the application: the XDG data home joined with the identifier.
[[nodiscard]] std::filesystem::path app_data_dir();

}  // namespace tessaline::platform
