/*
 * Covers the life of the store file, the lock around the shared state, and the millisecond clock.
 * save_store writes the record under a temp name and renames it into place, so a failed save
 * leaves the old file alone, and load_store answers with defaults whenever it cannot use what it
 * finds. The StoreFile cases call both on a plain SharedState in a sandbox. The later cases put
 * that state behind Shared, whose lock() returns the hold through which it is reached and which
 * poisons the lock when an exception passes through it.
 */
#include "app/shared.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace tessaline {
namespace {

using test::Sandbox;

// Only the path is set up. The folders below the sandbox do not exist yet, so a test that places a
// file there before the first save has to create them.
class StoreFile : public ::testing::Test {
protected:
    Sandbox sandbox;
    SharedState state;
    void SetUp() override { state.storePath = sandbox.path() / "data" / "com.example" / "desktop.json"; }
};

TEST_F(StoreFile, MissingFileGivesDefaultsAndSaveCreatesTheFolders) {
    EXPECT_EQ(load_store(state.storePath), StoreData{});
    state.store.deviceId = "abc";
    ASSERT_TRUE(save_store(state).ok());
    // These 16 characters run from the brace to the end of abc. They suffice because deviceId is
    // the first member written.
    EXPECT_EQ(test::read_file(state.storePath).substr(0, 16), R"({"deviceId":"abc)");
    EXPECT_FALSE(std::filesystem::exists(store_temp_path(state.storePath)));
    EXPECT_EQ(load_store(state.storePath).deviceId, "abc");
}

TEST_F(StoreFile, UnreadableContentGivesDefaults) {
    // One bad member discards the whole record: the last text has a menu item without title, url
    // and color, and gives plain defaults, not a partly filled store.
    const char* contents[] = {"", "\xEF\xBB\xBF{}", "{} x", R"({"revision":-1})", R"({"revision":1.5})",
                              "not json", R"({"menu":[{"id":"1"}]})"};
    std::filesystem::create_directories(state.storePath.parent_path());
    for (const char* content : contents) {
        test::write_file(state.storePath, content);
        EXPECT_EQ(load_store(state.storePath), StoreData{}) << content;
    }
    std::filesystem::remove(state.storePath);
    std::filesystem::create_directories(state.storePath);  // a folder where the file should be
    EXPECT_EQ(load_store(state.storePath), StoreData{});
}

// load_store on a thread of its own, so that a read that never ends fails the case instead of
// the run; nothing when it did not end in time.
std::optional<StoreData> load_within(const std::filesystem::path& path) {
    // The thread shares ownership of the task and copies the path, so both stay alive if this
    // function gives up first.
    auto task = std::make_shared<std::packaged_task<StoreData()>>([path] { return load_store(path); });
    auto answer = task->get_future();
    // Joining would wait for the read that may never end. The future of a packaged_task does not
    // block when destroyed, unlike one from std::async.
    std::thread([task] { (*task)(); }).detach();
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

TEST_F(StoreFile, OnlyARegularFileWithinTheSizeLimitIsRead) {
    const std::string store = R"({"deviceId":"abc"})";
    // The make function puts something at the store path, and read tells whether its content
    // should come through.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        bool read;
    };
    std::vector<Case> cases = {
        {"one byte over the limit", [&store](const auto& p) {
             // Trailing spaces are valid after the object, so size alone decides. The object has
             // 18 characters, and limit + 1 - 18 spaces bring the file to one byte over.
             test::write_file(p, store + std::string(store_size_limit + 1 - store.size(), ' '));
         }, false},
        {"exactly the limit", [&store](const auto& p) {
             test::write_file(p, store + std::string(store_size_limit - store.size(), ' '));
         }, true},
    };
#ifndef _WIN32
    // Links are followed and the target decides, so a link to a regular file is read. Opening a
    // FIFO in the usual way waits for a writer, and /dev/zero never reaches an end, so these must
    // be turned away before an ordinary read.
    cases.insert(cases.end(), {
        {"a FIFO (no writer ever comes)", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"a link to /dev/null (a device)", [](const auto& p) { std::filesystem::create_symlink("/dev/null", p); }, false},
        {"a link to a regular file", [&store](const auto& p) {
             test::write_file(p.parent_path() / "elsewhere.json", store);
             std::filesystem::create_symlink(p.parent_path() / "elsewhere.json", p);
         }, true},
        {"a link to /dev/zero (endless)", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, false},
    });
#endif
    for (const auto& c : cases) {
        // Clears what the previous case made, including elsewhere.json. Creating a FIFO or a link
        // fails when the name is already taken.
        std::filesystem::remove_all(state.storePath.parent_path());
        std::filesystem::create_directories(state.storePath.parent_path());
        c.make(state.storePath);
        const auto loaded = load_within(state.storePath);
        if (!loaded) {
            ADD_FAILURE() << c.name << ": the read did not end";
            continue;
        }
        // An empty deviceId is the default, so it shows that the content was not used.
        EXPECT_EQ(loaded->deviceId, c.read ? "abc" : "") << c.name;
    }
}

#ifndef _WIN32
TEST_F(StoreFile, SavedFileIsReadableByItsOwnerOnly) {
    // Under this mask a file created with the usual mode gets 0644, so a result of 0600 has to
    // come from the save and not from a strict environment.
    const mode_t previous = ::umask(022);
    // A store and a temp of an older version, readable by everyone.
    std::filesystem::create_directories(state.storePath.parent_path());
    // An existing file keeps its mode when it is opened for writing, and a rename carries the mode
    // along. A leftover temp at 0644 could therefore pass it on to the store.
    for (const auto& p : {state.storePath, store_temp_path(state.storePath)}) {
        test::write_file(p, "{}");
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    }
    // The result is kept and checked later because a failing ASSERT returns at once, and the mask,
    // which applies to the whole process, has to be put back first.
    const auto saved = save_store(state);
    ::umask(previous);
    ASSERT_TRUE(saved.ok()) << saved.error();
    struct stat st {};
    ASSERT_EQ(::stat(state.storePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

TEST_F(StoreFile, UnknownMemberIsDroppedAtTheNextSave) {
    std::filesystem::create_directories(state.storePath.parent_path());
    // StoreData has no place for the legacy member, so the reader skips it and the next save
    // cannot write it back.
    test::write_file(state.storePath, R"({"deviceId":"d","legacy":[1,2]})");
    state.store = load_store(state.storePath);
    ASSERT_EQ(state.store.deviceId, "d");
    ASSERT_TRUE(save_store(state).ok());
    EXPECT_EQ(test::read_file(state.storePath).find("legacy"), std::string::npos);
}

TEST_F(StoreFile, NoFolderPartFails) {
    // A bare file name has an empty parent path, which the save reports as an invalid folder.
    state.storePath = "desktop.json";
    auto r = save_store(state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "缓存目录无效");
}

TEST_F(StoreFile, FolderThatCannotBeCreatedFailsWithTheSystemText) {
    // A regular file in the middle of the path makes creating the folders fail with "not a
    // directory", and the system's message is passed on without a prefix.
    test::write_file(sandbox.path() / "blocker", "x");
    state.storePath = sandbox.path() / "blocker" / "sub" / "desktop.json";
    auto r = save_store(state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(StoreFile, TempThatCannotBeWrittenLeavesTheStoreAsItWas) {
    state.store.deviceId = "old";
    ASSERT_TRUE(save_store(state).ok());
    std::filesystem::create_directories(store_temp_path(state.storePath));  // occupy the temp name
    state.store.deviceId = "new";
    // The failure comes before the rename, so the record on disk is still the one from the first
    // save.
    auto r = save_store(state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), test::folder_in_the_way_text());
    EXPECT_EQ(load_store(state.storePath).deviceId, "old");
}

TEST_F(StoreFile, FailingRenameKeepsTheOldFileAndLeavesTheNewTemp) {
    // A non-empty folder in the store's place cannot be replaced by a rename.
    std::filesystem::create_directories(state.storePath);
    test::write_file(state.storePath / "keep", "previous");
    state.store.deviceId = "new";
    auto r = save_store(state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), test::folder_in_the_way_text());
    EXPECT_EQ(test::read_file(state.storePath / "keep"), "previous");
    const auto temp = store_temp_path(state.storePath);
    EXPECT_EQ(temp.filename(), "desktop.json.tmp");
    // The temp is a complete record that can be loaded, which shows that only the rename failed.
    EXPECT_EQ(load_store(temp).deviceId, "new");

    // The next good save replaces both.
    std::filesystem::remove_all(state.storePath);
    ASSERT_TRUE(save_store(state).ok());
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(load_store(state.storePath).deviceId, "new");
}

TEST_F(StoreFile, WriterFailureWritesNothing) {
    state.store.deviceId = "old";
    ASSERT_TRUE(save_store(state).ok());
    // The record cannot be serialized, and the absent temp below shows that this is found out
    // before a file is created.
    state.store.localByCode["C"] = {LocalItem{"1", "t", test::not_unicode_path("bad")}};
    auto r = save_store(state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(std::filesystem::exists(store_temp_path(state.storePath)));
    EXPECT_EQ(load_store(state.storePath).deviceId, "old");
}

TEST(StoreConcurrency, SavesFromManyThreadsAlwaysLeaveAWholeFile) {
    Sandbox sandbox;
    Shared shared;
    shared.lock()->storePath = sandbox.path() / "desktop.json";
    // A separate copy of the path lets the reader work without the lock.
    const auto path = sandbox.path() / "desktop.json";
    { auto hold = shared.lock(); ASSERT_TRUE(save_store(*hold).ok()); }

    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    // Reads as the program does, letting the file be deleted or replaced meanwhile.
    std::thread reader([&] {
        // The reader takes no lock, so it can look at the file in the middle of a save. A missing
        // or incomplete file counts as bad, which holds the save to replacing the old file in one
        // step.
        while (!done) {
            auto bytes = read_whole_file(path);
            if (!bytes || !read_store_data(*bytes).ok()) ++bad_reads;
#ifdef _WIN32
            // Without renames of POSIX semantics (Wine) an open file cannot be replaced at all,
            // and a save gives up after about half a second of such refusals. Each of Wine's
            // opens and closes is a round trip to its server, so on two busy cores a reader
            // that paused for only a millisecond held the file most of the time and a save
            // could meet it eight times in a row.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                // One hold spans the change and the save, so no other thread can alter the record
                // between them.
                auto hold = shared.lock();
                // Lengths run from 1 to 900 and wrap around: with t = 0, i = 24 gives 889 and i =
                // 25 gives 26. A shorter record following a longer one would expose leftover bytes
                // if the file were overwritten in place.
                hold->store.deviceName = std::string(static_cast<std::size_t>(1 + (i * 37 + t) % 900), 'n');
                // Unique for each save, since i stays below 1000: thread 3 at i = 149 writes 3149.
                hold->store.revision = static_cast<std::uint64_t>(t * 1000 + i);
                ASSERT_TRUE(save_store(*hold).ok());
            }
        });
    }
    for (auto& w : writers) w.join();
    // Set only after the writers have finished, so the reader keeps watching through the last
    // save.
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    // The last change was saved under its own hold, so the file and the state in memory have to
    // agree.
    EXPECT_EQ(load_store(path), shared.lock()->store);
}

TEST(SharedLock, HolderThatThrowsPoisonsItForGood) {
    Shared shared;
    EXPECT_TRUE(lock_state(shared).ok());
    std::thread holder([&] {
        // Caught inside the thread, because an exception that leaves a thread function ends the
        // program. The hold is destroyed on the way to the handler, and that poisons the lock.
        try {
            auto hold = shared.lock();
            hold->authenticated = true;
            throw std::runtime_error("half-way");
        } catch (const std::runtime_error&) {
        }
    });
    holder.join();
    EXPECT_TRUE(shared.poisoned());
    auto again = lock_state(shared);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "应用状态不可用");
    // The lock itself is still usable and released after a failed attempt.
    auto raw = shared.lock();
    EXPECT_TRUE(raw.poisoned());
    // Poisoning does not roll anything back: the change made before the throw is still there for
    // whoever takes the raw lock.
    EXPECT_TRUE(raw->authenticated);
    // Released by hand because the next line locks again while raw is still in scope.
    raw.unlock();
    EXPECT_EQ(shared.lock_or("状态不可用").error(), "状态不可用");
}

TEST(SharedLock, HoldThatEndsNormallyInsideAnUnwindingScopeDoesNotPoison) {
    Shared shared;
    struct LocksOnUnwind {
        Shared& s;
        // Runs while the exception is in flight. A check for any active exception would poison
        // here, so the hold has to compare the count at its start with the count at its end: 1 and
        // 1, nothing new.
        ~LocksOnUnwind() { auto hold = s.lock(); }
    };
    try {
        LocksOnUnwind guard{shared};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    // Taken and released during someone else's unwinding: the count at entry already included it.
    EXPECT_FALSE(shared.poisoned());
    auto hold = shared.lock();
    // The hold is moved in, and a clean one passes through as a success.
    EXPECT_TRUE(map_state_lock_error(std::move(hold)).ok());
}

TEST(Clock, NowMsCountsMillisecondsAndIsZeroBeforeTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(now_ms_at(epoch), 0);
    EXPECT_EQ(now_ms_at(epoch - seconds(5)), 0);
    // 1,234,999 microseconds are 1234.999 ms, and the fraction is cut off, not rounded up to 1235.
    EXPECT_EQ(now_ms_at(epoch + microseconds(1'234'999)), 1234);
    EXPECT_EQ(now_ms_at(epoch + seconds(1'700'000'000)), 1'700'000'000'000);
    // The real clock can only be held to a lower bound, which assumes that the machine's time is
    // set.
    EXPECT_GT(now_ms(), 1'700'000'000'000);
}

}  // namespace
}  // namespace tessaline
