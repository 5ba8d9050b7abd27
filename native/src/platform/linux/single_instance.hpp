#pragma once

// One running instance per user: the first start holds a lock file and listens on a Unix
// socket beside it; a later start hands its arguments and working folder over and exits.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaline::platform {

using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

// Where the lock and the socket lie, and how long each side waits for the other.
struct GuardPlace {
    std::string folder;
    // A folder of ours inside a folder every user may write to (the temp folder): made 0700 and
    // refused unless it is a real folder of ours that no one else may enter.
    bool private_in_shared_parent = false;
    // The later start: connecting, sending and hearing the running instance confirm.
    std::chrono::milliseconds handover_limit{5000};
    // The running instance: the whole message of a later start, however it trickles in.
    std::chrono::milliseconds message_limit{2000};
};

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The guard of the first instance, whose callback runs on the main loop for every later
    // start; nothing when another instance runs and has confirmed the hand-over (the caller then
    // exits 0); an error when the guard cannot be set up or the running instance does not answer.
    [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(std::string_view identifier,
                                                                       const std::vector<std::string>& args,
                                                                       SecondInstanceCallback on_second);
    [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim_at(const GuardPlace& place,
                                                                          std::string_view identifier,
                                                                          const std::vector<std::string>& args,
                                                                          SecondInstanceCallback on_second);

    // $XDG_RUNTIME_DIR, else a folder of the user's own in the temp folder.
    [[nodiscard]] static GuardPlace default_place();

private:
    SingleInstance() = default;
    struct Native;
    std::unique_ptr<Native> native_;
};

}  // namespace tessaline::platform
