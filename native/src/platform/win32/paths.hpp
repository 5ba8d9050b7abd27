#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tessaline::platform {

// The per-user data folder of the application: the roaming application-data folder of the
// current user (FOLDERID_RoamingAppData) joined with the identifier. Not created here.
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

}  // namespace tessaline::platform
