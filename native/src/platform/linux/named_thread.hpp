#pragma once

// A job on a thread of its own with a name and a stack size of its own, waited for.

#include <cstddef>
#include <functional>

#include "base/result.hpp"

namespace tessaline::platform {

// Runs `job` on a new thread and waits for it to end. The thread names itself before the job
// starts (a name of at most 15 bytes). Fails with the system's reason when the thread cannot be
// created; an exception the job lets out is reported on stderr under the thread's name.
[[nodiscard]] Result<void> run_named_thread(const char* name, std::size_t stack_size, std::function<void()> job);

}  // namespace tessaline::platform
