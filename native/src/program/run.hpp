#pragma once

#include <string>

namespace tessaline {

// Builds and runs the application; returns only to end the process with the code.
[[nodiscard]] int run(const std::string& service_base_url);

}  // namespace tessaline
