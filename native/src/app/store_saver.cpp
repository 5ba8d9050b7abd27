/*
 * Moves store writes onto one background thread and reports each result through a shared ticket.
 * queue leaves the newest copy in a single slot; run takes it out, writes it with the mutex
 * released and finishes its ticket, which wakes blocked waiters and runs the callbacks. The
 * saver's mutex guards the slot and each ticket's own mutex guards its result; finish calls the
 * callbacks with neither held, so a callback may queue again.
 */
#include "app/store_saver.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shared.hpp"
#include "base/failure.hpp"
#include "base/report.hpp"

namespace tessaline {

void PendingSave::when_done(Done done) {
    std::unique_lock lock(mutex_);
    if (!result_) {
        waiting_.push_back(std::move(done));
        return;
    }
    const Result<void> result = *result_;
    lock.unlock();
    done(result);
}

bool PendingSave::done() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
}

Result<void> PendingSave::wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
}

void PendingSave::finish(const Result<void>& result) {
    std::vector<Done> waiting;
    {
        std::lock_guard lock(mutex_);
        // Storing the result and taking the callbacks under one lock means a when_done racing with
        // this either lands in the list or sees the result, so its callback runs once.
        result_ = result;
        waiting.swap(waiting_);
    }
    ended_.notify_all();
    for (auto& done : waiting) call_reporting("a store write's callback", [&] { done(result); });
}

StoreSaver::StoreSaver(WriteFile write_file)
    : write_file_(write_file ? std::move(write_file) : WriteFile(save_store_file)), thread_([this] { run(); }) {}

StoreSaver::~StoreSaver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

SaveTicket StoreSaver::queue(const SharedState& state) {
    Copy copy{state.storePath, state.store};
    std::lock_guard lock(mutex_);
    // A copy not yet taken is replaced: the newer one carries its changes too.
    if (!next_ticket_) next_ticket_ = std::make_shared<PendingSave>();
    // With A being written, B and then C queued before it ends share one ticket and only C is
    // written; queued_count_ still rises by three.
    next_ = std::move(copy);
    last_ticket_ = next_ticket_;
    ++queued_count_;
    wake_.notify_one();
    return next_ticket_;
}

std::uint64_t StoreSaver::queued_count() const {
    std::lock_guard lock(mutex_);
    return queued_count_;
}

SaveTicket StoreSaver::last_queued() const {
    std::lock_guard lock(mutex_);
    return last_ticket_;
}

void StoreSaver::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !next_ && !writing_; });
}

void StoreSaver::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return next_.has_value() || stopping_; });
        // A stop is obeyed only once the slot is empty, so the destructor's join waits for the
        // last copy.
        if (!next_) return;
        Copy copy = std::move(*next_);
        next_.reset();
        SaveTicket ticket = std::move(next_ticket_);
        next_ticket_.reset();
        writing_ = true;
        lock.unlock();
        const Result<void> result = call_reporting(
            "the store's writer", [&] { return write_file_(copy.path, copy.store); }, Result<void>(make_error(internal_error_text)));
        // Finished before writing_ is cleared, so the callbacks have run too when flush returns.
        ticket->finish(result);
        lock.lock();
        writing_ = false;
        if (!next_) idle_.notify_all();
    }
}

boost::asio::awaitable<Result<void>> save_result(SaveTicket ticket) {
    auto start = [ticket](auto handler) {
        // std::function needs a copyable target, so a handler that can only be moved is held
        // through a shared pointer.
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        ticket->when_done([shared_handler](const Result<void>& result) {
            auto executor = boost::asio::get_associated_executor(*shared_handler);
            // Posted even when the result is already known, so the coroutine does not resume
            // inside its own initiation.
            boost::asio::post(executor, [shared_handler, result]() mutable { std::move(*shared_handler)(result); });
        });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result<void>)>(
        std::move(start), boost::asio::use_awaitable);
}

}  // namespace tessaline
