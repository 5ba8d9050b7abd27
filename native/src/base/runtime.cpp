/*
 * Runs asynchronous work on a fixed set of threads that share io_, and blocking jobs on a second
 * set that grows when no thread is idle. The blocking side shares one queue, an idle count and a
 * stop flag, guarded by blocking_mutex_. stop() ends the blocking threads first and the workers
 * after them.
 */
#include "base/runtime.hpp"

#include <string>

#include "base/report.hpp"

namespace tessaline {

Runtime::Runtime(std::size_t workers) : guard_(io_.get_executor()) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this] {
            // A task that throws past its own handler must not take the worker with it.
            while (true) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    report_current_exception("a worker of the async runtime");
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::report_task_failure(const Site& from, const std::exception_ptr& failure) noexcept {
    try {
        std::string where = "a task started at ";
        where += from.file;
        where += ':';
        where += std::to_string(from.line);
        report_exception(where, failure);
    } catch (...) {
        // Building the place may itself throw for lack of memory; a literal still names the
        // failure then.
        report_exception("a task", failure);
    }
}

void Runtime::submit_blocking(std::function<void()> job) {
    std::lock_guard lock(blocking_mutex_);
    blocking_jobs_.push_back(std::move(job));
    // A woken thread stays in the idle count until it holds the lock, but its job stays queued as
    // long, so the comparison holds. With one idle thread, a first job wakes it and a second one
    // queued before it runs starts a new thread.
    if (blocking_jobs_.size() <= blocking_idle_) {
        blocking_wake_.notify_one();
        return;
    }
    // Every blocking thread is busy: one more, so that no call waits for another one's user.
    blocking_threads_.emplace_back([this] { blocking_thread(); });
}

void Runtime::blocking_thread() {
    std::unique_lock lock(blocking_mutex_);
    while (true) {
        if (!blocking_jobs_.empty()) {
            auto job = std::move(blocking_jobs_.front());
            blocking_jobs_.pop_front();
            // The job runs without the lock, so others can submit or take jobs meanwhile.
            lock.unlock();
            call_reporting("a blocking thread of the async runtime", job);
            lock.lock();
            continue;
        }
        // Looked at only when the queue is empty, so jobs already queued still run after a stop is
        // asked for.
        if (blocking_stopping_) return;
        ++blocking_idle_;
        blocking_wake_.wait(lock);
        --blocking_idle_;
    }
}

// Waits for running jobs to finish, so it must not be called from a thread it joins. A later call,
// such as the destructor's, finds the joined threads already gone from both lists.
void Runtime::stop() {
    std::vector<std::thread> blocking;
    {
        std::lock_guard lock(blocking_mutex_);
        blocking_stopping_ = true;
        // Taken out under the lock but joined without it, because the threads need the mutex to
        // finish.
        blocking.swap(blocking_threads_);
    }
    blocking_wake_.notify_all();
    for (auto& t : blocking) {
        if (t.joinable()) t.join();
    }

    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace tessaline
