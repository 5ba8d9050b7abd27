#pragma once

// One running instance per user: the first start holds a lock file and listens on a Unix
// socket beside it; a later start hands its arguments and working folder over and exits.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaline::platform {

using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The guard of the first instance, whose callback runs on the main loop for every later
    // start; nothing when another instance runs and has been told (the caller then exits 0).
    [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(std::string_view identifier,
                                                                       const std::vector<std::string>& args,
                                                                       SecondInstanceCallback on_second);

    // The folder that holds the lock and the socket.
    [[nodiscard]] static std::string runtime_folder(std::string_view identifier);

private:
    SingleInstance() = default;
    struct Native;
    std::unique_ptr<Native> native_;
};

}  // namespace tessaline::platform
