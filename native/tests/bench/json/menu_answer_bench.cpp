// Peak resident memory and time of one menu synchronisation whose answer is 16 MiB, end to end:
// the request to the simulator over TLS on loopback, the body, the reading, the items kept.
// The simulator runs in this process and holds the answer too (16 MiB once, plus what it
// writes). Not a test: run it by hand,
//   build/native/tests/bench/json/menu_answer_bench [--benchmark_filter=zeros]
// and compare the counters: peak_MiB (growth of VmHWM during one synchronisation, the largest
// of the iterations) and wall time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "service/menu_sync.hpp"
#include "simulator/simulator.hpp"
#include "simulator/test_authority.hpp"
#include "support/fakes.hpp"
#include "support/sandbox.hpp"

namespace tessaline {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
// Just under the HTTPS client's limit on an answer body.
constexpr std::size_t answer_size = 16 * mib - 64;

std::size_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
    }
    return 0;
}

std::size_t reset_peak_kib() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmHWM:");
}

std::string zeros(std::string head, std::string tail) {
    std::string body = std::move(head) + "0";
    body.reserve(answer_size);
    while (body.size() + 2 + tail.size() <= answer_size) body += ",0";
    return body + tail;
}

std::string valid_items() {
    const std::string item =
        R"({"id":"0b9f7a52-4a52-4c1e-9f3e-2f1c7c1f4a10","title":"课表","url":"https://example.com/lesson?week=12",)"
        R"("color":"#245cff","icon":null})";
    std::string body = R"({"codeId":"class-7a","revision":3,"items":[)" + item;
    body.reserve(answer_size);
    while (body.size() + 1 + item.size() + 2 <= answer_size) body += "," + item;
    return body + "]}";
}

// One application on the simulator for the whole run.
struct Bench {
    Bench() {
        auto made = sim::TestAuthority::create();
        if (!made) std::abort();
        authority.emplace(std::move(*made));
        if (!authority->write_certificate(folder.path() / "ca.pem").ok()) std::abort();
        ::setenv("SSL_CERT_FILE", (folder.path() / "ca.pem").c_str(), 1);
        simulator = std::make_unique<sim::Simulator>(authority->issue().value());
        if (!simulator->start().ok()) std::abort();
        simulator->classroom().add_account({.code = "TS-AAAAAA-BBBBBB-CCCCCC-DDDDDD", .code_id = "class-7a"});
        api.emplace(simulator->base_url());
        runtime = std::make_unique<Runtime>(2);
        app = std::make_unique<App>(shell, PlatformServices{secrets, autostart, opener, dialog},
                                    ServiceLinks{*api, broadcast_state, spawn_background_sync}, *runtime,
                                    simulator->base_url());
        auto hold = app->shared.lock();
        hold->storePath = folder.path() / "desktop.json";
        hold->session = simulator->classroom().open_session("class-7a").value();
    }
    ~Bench() {
        runtime->stop();
        app.reset();
        simulator->stop();
    }

    test::Sandbox folder;
    std::optional<sim::TestAuthority> authority;
    std::unique_ptr<sim::Simulator> simulator;
    shell::fake::FakeShell shell;
    platform::fake::FakeSecretStore secrets;
    platform::fake::FakeAutoStart autostart;
    platform::fake::FakeOpener opener;
    platform::fake::FakeFileDialog dialog;
    std::optional<service::HttpsServiceApi> api;
    broadcast::Service broadcast_state;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<App> app;
};

Bench& bench() {
    static Bench b;
    return b;
}

void menu_answer(benchmark::State& state, std::string (*make)()) {
    Bench& b = bench();
    const std::string body = make();
    b.simulator->set_answer("/api/desktop/menu", sim::Answer::text(200, body));
    std::size_t peak_kib = 0;
    bool ok = false;
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t before = reset_peak_kib();
        state.ResumeTiming();
        const auto result = test::await_on(*b.runtime, sync_menu(*b.app));
        state.PauseTiming();
        peak_kib = std::max(peak_kib, status_kib("VmHWM:") - before);
        ok = result.ok();
        state.ResumeTiming();
    }
    state.counters["answer_MiB"] = static_cast<double>(body.size()) / mib;
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
    state.counters["accepted"] = ok ? 1 : 0;
}

std::string zeros_array() { return zeros("[", "]"); }
std::string zeros_in_items() { return zeros(R"({"codeId":"class-7a","items":[)", "]}"); }
std::string nested_arrays() { return std::string(answer_size / 2, '[') + std::string(answer_size / 2, ']'); }

BENCHMARK_CAPTURE(menu_answer, zeros, zeros_array)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(menu_answer, zeros_in_items, zeros_in_items)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(menu_answer, valid_items, valid_items)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(menu_answer, nested_arrays, nested_arrays)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaline

BENCHMARK_MAIN();
