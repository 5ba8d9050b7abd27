#pragma once

// One running instance per user session on Windows: the first start owns a named mutex and
// serves a named pipe beside it; a later start hands its arguments and working folder over
// through the pipe and exits. The first instance hears of it through a hidden message-only
// window on the thread that claimed the guard (the main thread, whose message loop runs it).
// Pipe names are the machine's: when another user's program took the name first, the first
// instance runs without hearing of later starts, and a later start writes nothing to a pipe
// served from another session.

#include <cstdint>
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
    // loop for every later start; nothing when another instance runs, told of this start where
    // it could be (the caller then exits 0). A mutex that this start may not open (an instance
    // started elevated made it) means another instance runs.
    [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(std::string_view identifier,
                                                                       const std::vector<std::string>& args,
                                                                       SecondInstanceCallback on_second);

    // A later start's hand-over of `message` to the instance serving `pipe`, written only when
    // that server runs in `own_session`, the session of the later start; false when nothing
    // was handed over.
    [[nodiscard]] static bool hand_over(const std::wstring& pipe, const std::string& message, std::uint32_t own_session);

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
