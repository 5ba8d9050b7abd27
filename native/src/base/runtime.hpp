#pragma once

// The async runtime: one io_context run by a small pool of worker threads. Tasks are
// coroutines spawned detached; their failures are caught where they are spawned.

#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tessaline {

class Runtime {
public:
    explicit Runtime(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
    [[nodiscard]] boost::asio::io_context& context() { return io_; }

    // Starts a task and lets it run; an escaping exception ends only that task.
    template <class Awaitable>
    void spawn(Awaitable&& task) {
        boost::asio::co_spawn(io_, std::forward<Awaitable>(task), [](std::exception_ptr) {});
    }

    // Stops the workers and joins them (tests; the program ends with the process).
    void stop();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace tessaline
