#pragma once

// The one writer of desktop.json. A command changes the state under the Shared lock and queues
// a copy of the store there (no file is touched under the lock); a thread of the saver's own
// writes it. Copies queued while a write is under way are written once, as the newest of them:
// the last copy queued is always the last one written. Whoever queued a copy learns the result
// of the write that carried it, as a callback or an awaited value.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/records.hpp"
#include "base/result.hpp"

namespace tessaline {

struct SharedState;

// The result of one queued copy, known once the write that carried it has ended.
class PendingSave {
public:
    using Done = std::function<void(const Result<void>&)>;

    // Calls `done` with the result: at once, here, when it is known; else on the saver's thread.
    void when_done(Done done);
    // Whether the write has ended.
    [[nodiscard]] bool done() const;
    // Blocks until the write has ended and gives its result; never on the saver's own thread.
    [[nodiscard]] Result<void> wait();

private:
    friend class StoreSaver;
    void finish(const Result<void>& result);

    // Guards the result and the callbacks waiting for it.
    mutable std::mutex mutex_;
    std::optional<Result<void>> result_;
    std::vector<Done> waiting_;
    std::condition_variable ended_;
};

using SaveTicket = std::shared_ptr<PendingSave>;

class StoreSaver {
public:
    // Writes one copy of the store to its path, crash-safe (save_store_file by default).
    using WriteFile = std::function<Result<void>(const std::filesystem::path&, const StoreData&)>;

    explicit StoreSaver(WriteFile write_file = {});
    // Writes what is still queued, then ends its thread.
    ~StoreSaver();
    StoreSaver(const StoreSaver&) = delete;
    StoreSaver& operator=(const StoreSaver&) = delete;

    // Called with the Shared lock held, so that copies queue in the order the state changed:
    // queues a copy of the store and its path and gives the ticket of its write.
    SaveTicket queue(const SharedState& state);

    // How many copies have been queued, and the ticket of the newest: a synchronous command
    // compares the count before and after its body to learn whether it has to wait for a write.
    [[nodiscard]] std::uint64_t queued_count() const;
    [[nodiscard]] SaveTicket last_queued() const;

    // Waits until every copy queued so far is written (the program's end; tests).
    void flush();

private:
    void run();

    WriteFile write_file_;
    // Guards the queued copy, its ticket, the newest ticket and the stop mark.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    struct Copy {
        std::filesystem::path path;
        StoreData store;
    };
    std::optional<Copy> next_;
    SaveTicket next_ticket_;
    SaveTicket last_ticket_;
    std::uint64_t queued_count_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    std::condition_variable idle_;
    std::thread thread_;
};

// The write's result, awaited: the task resumes on its own executor.
[[nodiscard]] boost::asio::awaitable<Result<void>> save_result(SaveTicket ticket);

}  // namespace tessaline
