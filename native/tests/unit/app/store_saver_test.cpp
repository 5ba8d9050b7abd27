#include "app/store_saver.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/shared.hpp"
#include "base/file_io.hpp"
#include "commands/command_table.hpp"
#include "support/fakes.hpp"

namespace tessaline {
namespace {

// A disk whose writes wait until the test lets them go, and remember what they wrote.
class HeldDisk {
public:
    StoreSaver::WriteFile writer() {
        return [this](const std::filesystem::path&, const StoreData& store) -> Result<void> {
            std::unique_lock lock(mutex_);
            ++started_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            written_.push_back(store.deviceName);
            if (store.deviceName == failing_) return make_error("disk full");
            return success();
        };
    }
    void wait_started(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_ >= n; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void fail_on(std::string name) {
        std::lock_guard lock(mutex_);
        failing_ = std::move(name);
    }
    std::vector<std::string> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
    std::string failing_;
    std::vector<std::string> written_;
};

SharedState named(const std::string& name) {
    SharedState s;
    s.storePath = "desktop.json";
    s.store.deviceName = name;
    return s;
}

TEST(StoreSaver, ASlowWriteHoldsNoLockAndTheLastCopyIsWrittenLast) {
    HeldDisk disk;
    Shared shared;
    StoreSaver saver(disk.writer());
    SaveTicket first;
    {
        auto hold = shared.lock();
        *hold = named("first");
        first = saver.queue(*hold);
    }
    disk.wait_started(1);
    // The write is under way: the state is free, and copies queued meanwhile wait as one.
    ASSERT_TRUE(shared.try_lock().has_value());
    SaveTicket second;
    SaveTicket third;
    {
        auto hold = shared.lock();
        *hold = named("second");
        second = saver.queue(*hold);
        *hold = named("third");
        third = saver.queue(*hold);
    }
    EXPECT_EQ(second, third);
    EXPECT_FALSE(first->done());
    disk.release();
    saver.flush();
    EXPECT_EQ(disk.written(), (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(saver.queued_count(), 3u);
    EXPECT_EQ(saver.last_queued(), third);
    EXPECT_TRUE(first->done());
    EXPECT_TRUE(third->done());
}

TEST(StoreSaver, AFailedWriteReachesEveryoneWhoseCopyItCarried) {
    HeldDisk disk;
    disk.fail_on("broken");
    disk.release();
    StoreSaver saver(disk.writer());
    const SaveTicket ticket = saver.queue(named("broken"));
    saver.flush();
    std::vector<std::string> results;
    ticket->when_done([&](const Result<void>& r) { results.push_back(r.ok() ? "ok" : r.error()); });
    EXPECT_EQ(results, std::vector<std::string>{"disk full"});
    Runtime runtime(1);
    const auto awaited = test::await_on(runtime, save_result(saver.queue(named("whole"))));
    EXPECT_TRUE(awaited.ok());
    runtime.stop();
}

TEST(StoreSaver, WritesWhatIsQueuedBeforeItEnds) {
    test::Sandbox sandbox;
    const auto path = sandbox.path() / "data" / "desktop.json";
    {
        StoreSaver saver;
        SharedState s = named("kept");
        s.storePath = path;
        (void)saver.queue(s);
    }
    EXPECT_EQ(load_store(path).deviceName, "kept");
}

#ifndef _WIN32
// A command that saves on a disk that does not answer (a FIFO in place of the temporary file:
// its open waits for a reader) leaves the state free and the main thread going; its answer
// waits for the write and carries the write's error (a FIFO cannot be flushed to a disk).
TEST(StoreSaver, ACommandOnASlowDiskHoldsNoLockAndLearnsTheWritesError) {
    test::AppFixture f;
    // More than a pipe holds: the write stays blocked until the test reads.
    f.app.shared.lock()->store.menu = {
        RemoteItem{"a", "a", "https://a.example/", "#245cff", "data:image/png;base64," + std::string(200'000, 'A')}};
    std::filesystem::create_directories(f.store_path().parent_path());
    const auto fifo = store_temp_path(f.store_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto responder = std::make_shared<test::RecordingResponder>();
    std::thread main_thread([&] {
        shell::Invocation call{"set_auto_start", {{"value", true}}, "main", responder};
        dispatch_command(f.app, call);
    });
    // Opened once the write has begun to open it; the write then fills the pipe and waits.
    const int reader = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(f.app.shared.try_lock().has_value());
    char buffer[4096];
    while (::read(reader, buffer, sizeof buffer) > 0) {
    }
    ::close(reader);
    main_thread.join();
    const auto answer = responder->wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, errno_text(EINVAL));
    EXPECT_TRUE(f.app.shared.lock()->store.autoStart);
}
#endif

}  // namespace
}  // namespace tessaline
