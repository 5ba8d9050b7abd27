#pragma once

// The async runtime: one io_context run by a small pool of worker threads. Tasks are
// coroutines spawned detached; their failures are caught where they are spawned.
//
// Blocking work (a dialog waiting for the user, the keyring's synchronous calls, which may
// wait minutes on an unlock prompt) never runs on a worker: `run_blocking` hands it to a
// thread of its own and resumes the task on its executor when it is done, so requests and
// timers keep moving whatever the user leaves open.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/failure.hpp"
#include "base/report.hpp"

namespace tessaline {

class Runtime {
public:
    explicit Runtime(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
    [[nodiscard]] boost::asio::io_context& context() { return io_; }

    // Starts a task and lets it run; an escaping exception ends only that task and is reported
    // with the place the task was started from.
    // (Not std::source_location: clang 14 with libstdc++ 12 has none; both have the builtins,
    // which as default arguments name the caller's place.)
    struct Site {
        const char* file;
        unsigned line;
    };
    template <class Awaitable>
    void spawn(Awaitable&& task, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        const Site from{file, line};
        boost::asio::co_spawn(io_, std::forward<Awaitable>(task), [from](const std::exception_ptr& failure) {
            if (failure) report_task_failure(from, failure);
        });
    }

    // "a task started at {file}:{line}" as the place of an exception that ended it.
    static void report_task_failure(const Site& from, const std::exception_ptr& failure) noexcept;

    // Runs `call` (giving a Result) on a blocking thread; the awaiting task resumes on its own
    // executor with the result. An exception of the call becomes its error.
    // Pass the call as a named variable, not as a lambda written inside the co_await: GCC 12
    // moves the temporaries of a co_await expression into the coroutine frame by copying their
    // bytes, which leaves a captured std::string pointing at its old place.
    template <class Call, class F = std::decay_t<Call>>
    [[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Call&& call) {
        using R = std::invoke_result_t<F&>;
        static_assert(std::is_constructible_v<R, Error>, "a blocking call gives a Result");
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
            BlockingStart<F>{this, new F(std::forward<Call>(call))}, boost::asio::use_awaitable);
    }

    // Lets the blocking calls in flight end and joins their threads, then stops the workers and
    // joins them (tests; the program ends with the process).
    void stop();

private:
    // Starts a blocking call once the task awaits it, and hands the call over to that thread.
    template <class F>
    struct BlockingStart {
        Runtime* runtime;
        F* call;  // handed over to the blocking thread when started

        template <class Handler>
        void operator()(Handler handler) const {
            using R = std::invoke_result_t<F&>;
            auto shared_call = std::shared_ptr<F>(call);
            auto shared_handler = std::make_shared<Handler>(std::move(handler));
            runtime->submit_blocking([shared_call, shared_handler] {
                R result = [&shared_call]() -> R {
                    try {
                        return (*shared_call)();
                    } catch (...) {
                        report_current_exception("a blocking call");
                        return caught_error();
                    }
                }();
                auto executor = boost::asio::get_associated_executor(*shared_handler);
                boost::asio::post(executor, [shared_handler, result = std::move(result)]() mutable {
                    std::move (*shared_handler)(std::move(result));
                });
            });
        }
    };

    void submit_blocking(std::function<void()> job);
    void blocking_thread();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;

    // Guards the blocking jobs' queue, the idle count, the blocking threads and the stop mark.
    std::mutex blocking_mutex_;
    std::condition_variable blocking_wake_;
    std::deque<std::function<void()>> blocking_jobs_;
    std::size_t blocking_idle_ = 0;
    bool blocking_stopping_ = false;
    // Grows to the largest number of blocking calls in flight at once.
    std::vector<std::thread> blocking_threads_;
};

}  // namespace tessaline
