// What a save of the store costs: save_store as the program makes it (data flushed before the
// rename, the folder after it) next to the same write and rename without any flush, on a
// typical store (/0: 8 menu items without icons, 3 local items) and a full one (/1: 24 menu items
// with 4 KB icons, 24 local items), in a folder of the machine's temp file system.
//
//   build/native/tests/bench/store/store_save_bench [--benchmark_repetitions=5]
//
// A benchmark, not a test: CI builds it but does not run it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <filesystem>
#include <random>
#include <string>

#include "app/shared.hpp"
#include "base/file_io.hpp"

namespace tessaline {
namespace {

SharedState make_store(const std::filesystem::path& folder, bool full) {
    SharedState state;
    state.storePath = folder / "desktop.json";
    state.store.deviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    state.store.deviceName = "教室 0f8fad";
    state.store.codeId = "CODE-1";
    const std::optional<std::string> icon =
        full ? std::optional<std::string>("data:image/png;base64," + std::string(4000, 'A')) : std::nullopt;
    for (int i = 0; i < 24; ++i) {
        if (!full && i >= 8) break;
        state.store.menu.push_back(RemoteItem{"00000000-0000-4000-8000-0000000000" + std::to_string(10 + i),
                                              "课件 " + std::to_string(i), "https://example.com/lesson/" + std::to_string(i),
                                              "#0f9d78", icon});
        if (!full && i >= 3) continue;
        state.store.localByCode["CODE-1"].push_back(LocalItem{"10000000-0000-4000-8000-0000000000" + std::to_string(10 + i),
                                                              "本地 " + std::to_string(i),
                                                              "/home/teacher/课件/第" + std::to_string(i) + "课/index.html"});
    }
    state.store.position = SavedPosition{1200, 480};
    return state;
}

class Folder {
public:
    Folder() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("tessaline-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void SaveStore(benchmark::State& run) {
    Folder folder;
    SharedState state = make_store(folder.path(), run.range(0) != 0);
    std::int64_t n = 0;
    for (auto _ : run) {
        state.store.revision = static_cast<std::uint64_t>(++n);
        if (!save_store(state).ok()) run.SkipWithError("save failed");
    }
    run.counters["bytes"] = static_cast<double>(std::filesystem::file_size(state.storePath));
}
BENCHMARK(SaveStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same bytes written and renamed in place, nothing flushed.
void WriteAndRenameWithoutFlush(benchmark::State& run) {
    Folder folder;
    SharedState state = make_store(folder.path(), run.range(0) != 0);
    const auto temp = store_temp_path(state.storePath);
    std::int64_t n = 0;
    for (auto _ : run) {
        state.store.revision = static_cast<std::uint64_t>(++n);
        auto bytes = write_store_data(state.store);
        if (!bytes || !write_whole_file(temp, *bytes).ok() || std::rename(temp.c_str(), state.storePath.c_str()) != 0) {
            run.SkipWithError("write failed");
        }
    }
    run.counters["bytes"] = static_cast<double>(std::filesystem::file_size(state.storePath));
}
BENCHMARK(WriteAndRenameWithoutFlush)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessaline

BENCHMARK_MAIN();
