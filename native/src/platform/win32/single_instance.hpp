#pragma once

// One running instance per user session on Windows: the first start owns a named mutex and
// serves a named pipe beside it; a later start hands its arguments and working folder over
// through the pipe and exits. The first instance hears of it through a hidden message-only
// window on the thread that claimed the guard (the main thread, whose message loop runs it).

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

    // The guard of the first instance, whose callback runs in the claiming thread's message
    // loop for every later start; nothing when another instance runs and has been told (the
    // caller then exits 0).
    [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(std::string_view identifier,
                                                                       const std::vector<std::string>& args,
                                                                       SecondInstanceCallback on_second);

    // The names of the mutex and the pipe for this user's session.
    [[nodiscard]] static std::wstring mutex_name(std::string_view identifier);
    [[nodiscard]] static std::wstring pipe_name(std::string_view identifier);

private:
    SingleInstance() = default;
    struct Native;
    std::unique_ptr<Native> native_;
};

// This process's command-line arguments after the program's name, as UTF-8.
[[nodiscard]] std::vector<std::string> command_line_arguments();

}  // namespace tessaline::platform
