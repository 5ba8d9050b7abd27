// A save reaches the disk in the right order: the new content is flushed before the rename puts
// it in place, and the folder after it. The flushes are watched by standing in for the C
// library's fdatasync and fsync in this test binary (each passes the call on unchanged).

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/shared.hpp"
#include "support/sandbox.hpp"

namespace tessaline {
namespace {

struct Flush {
    std::string path;          // what was flushed
    std::string store_then;    // desktop.json's content at that moment
};

std::atomic<bool> watching{false};
std::mutex flushes_mutex;  // guards flushes and watched_store
std::vector<Flush> flushes;
std::filesystem::path watched_store;

void note(int fd) {
    if (!watching.load()) return;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::lock_guard lock(flushes_mutex);
    flushes.push_back({n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string(),
                       test::read_file(watched_store)});
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace tessaline

extern "C" int fdatasync(int fd) {
    tessaline::note(fd);
    static const auto next = tessaline::real<int (*)(int)>("fdatasync");
    return next(fd);
}

extern "C" int fsync(int fd) {
    tessaline::note(fd);
    static const auto next = tessaline::real<int (*)(int)>("fsync");
    return next(fd);
}

namespace tessaline {
namespace {

TEST(StoreDurability, NewContentIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
    test::Sandbox sandbox;
    SharedState state;
    state.storePath = sandbox.path() / "desktop.json";
    state.store.deviceId = "old";
    ASSERT_TRUE(save_store(state).ok());
    const std::string old_content = test::read_file(state.storePath);

    {
        std::lock_guard lock(flushes_mutex);
        flushes.clear();
        watched_store = state.storePath;
    }
    state.store.deviceId = "new";
    watching = true;
    const auto saved = save_store(state);
    watching = false;
    ASSERT_TRUE(saved.ok()) << saved.error();
    const std::string new_content = test::read_file(state.storePath);

    std::lock_guard lock(flushes_mutex);
    ASSERT_EQ(flushes.size(), 2u);
    const auto canonical = [](const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); };
    // The temp, flushed while desktop.json still held the old record.
    EXPECT_EQ(flushes[0].path, canonical(sandbox.path()) + "/desktop.json.tmp");
    EXPECT_EQ(flushes[0].store_then, old_content);
    // The folder, flushed once the rename had put the new record in place.
    EXPECT_EQ(flushes[1].path, canonical(sandbox.path()));
    EXPECT_EQ(flushes[1].store_then, new_content);
}

}  // namespace
}  // namespace tessaline
