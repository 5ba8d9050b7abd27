#pragma once

#include <string>
#include <vector>

namespace tessaline {

// Builds and runs the application; returns only to end the process with the code. `args` are the
// process's arguments as given, program name first: a later start hands them to the running one.
[[nodiscard]] int run(const std::string& service_base_url, const std::vector<std::string>& args);

}  // namespace tessaline
