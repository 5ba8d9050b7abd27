// Benchmark, not a test: the broadcast task under a steady flood of channel frames from the
// simulator (real TLS on loopback, in this process), with a page that drains on every wake-up
// and every 250 ms as the real one does. Reports the peak resident memory and how long the task
// took to work through what was sent.
//
//     channel_flood_bench [--seconds N] [--rate FRAMES_PER_SECOND] [--kind live-ended|notice|pcm]
//
// Defaults: 10 seconds of 10,000 frames a second of "live-ended". A plain program rather than a
// Google Benchmark case: the flood is paced by the clock, not repeated until the timing settles.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/runtime.hpp"
#include "broadcast/connection_task.hpp"
#include "broadcast/service.hpp"
#include "service/api.hpp"
#include "simulator/simulator.hpp"
#include "support/fakes.hpp"
#include "support/memory.hpp"

namespace {

using namespace tessaline;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct Options {
    int seconds = 10;
    int rate = 10'000;
    std::string kind = "live-ended";
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--seconds") {
            o.seconds = std::atoi(argv[i + 1]);
        } else if (key == "--rate") {
            o.rate = std::atoi(argv[i + 1]);
        } else if (key == "--kind") {
            o.kind = argv[i + 1];
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || o.seconds <= 0 || o.rate <= 0) return std::nullopt;
    if (o.kind != "live-ended" && o.kind != "notice" && o.kind != "pcm") return std::nullopt;
    return o;
}

std::string notice_id(long n) {
    char text[64];
    std::snprintf(text, sizeof text, "0f8fad5b-d9cb-469f-a165-%012ld", n % 1'000'000'000'000L);
    return text;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--rate FRAMES_PER_SECOND] [--kind live-ended|notice|pcm]\n", argv[0]);
        return 2;
    }

    // The simulator's CA, trusted through SSL_CERT_FILE as a user's system would trust its own.
    test::Sandbox folder;
    auto authority = sim::TestAuthority::create();
    if (!authority || !authority->write_certificate(folder.path() / "ca.pem").ok()) {
        std::fprintf(stderr, "could not make the test CA\n");
        return 1;
    }
    ::setenv("SSL_CERT_FILE", (folder.path() / "ca.pem").c_str(), 1);
    sim::Simulator service(authority->issue().value());
    if (!service.start().ok()) return 1;
    service.channel().set_options({.answer_heartbeats = true});
    const std::string code_id = "class-7a";
    service.classroom().add_account({.code = "TS-AAAAAA-BBBBBB-CCCCCC-DDDDDD", .code_id = code_id});

    // The application, signed in, with the real request routine and the shipped rhythm.
    shell::fake::FakeShell shell;
    platform::fake::FakeSecretStore secrets;
    platform::fake::FakeAutoStart autostart;
    platform::fake::FakeOpener opener;
    platform::fake::FakeFileDialog dialog;
    service::HttpsServiceApi api(service.base_url());
    Runtime runtime(2);
    broadcast::Service broadcast_state;
    App app(shell, PlatformServices{secrets, autostart, opener, dialog},
            ServiceLinks{api, broadcast_state, spawn_background_sync}, runtime, service.base_url());
    {
        auto hold = app.shared.lock();
        hold->session = *service.classroom().open_session(code_id);
        hold->authenticated = true;
        hold->store.codeId = code_id;
        hold->store.deviceId = "6f1c2a9e-3b7d-4e0f-8a51-2d9c4b7e1f30";
        hold->store.deviceName = "教室 1";
    }
    broadcast::spawn_broadcast_task(app);
    const auto online_by = Clock::now() + 15s;
    while (app.broadcast.state.lock()->phase != "online") {
        if (Clock::now() > online_by) {
            std::fprintf(stderr, "the task did not come online\n");
            return 1;
        }
        std::this_thread::sleep_for(10ms);
    }

    // The page: runs what was posted to the main thread and drains, on wake-up and every 250 ms.
    const auto marker = notice_id(999'999'999);
    std::atomic<bool> stop{false};
    std::atomic<bool> marker_seen{false};
    std::atomic<long> drained{0};
    std::atomic<long> drains{0};
    std::thread page([&] {
        auto next_cycle = Clock::now();
        while (!stop.load()) {
            const auto woken = shell.posted() > 0;
            shell.run_posted();
            if (woken || Clock::now() >= next_cycle) {
                if (auto taken = broadcast::broadcast_drain(app)) {
                    const auto messages = Json::parse(*taken);
                    for (const auto& m : messages) {
                        if (m.is_object() && m.value("id", "") == marker) marker_seen.store(true);
                    }
                    drained += static_cast<long>(messages.size());
                    ++drains;
                }
                if (!woken) next_cycle = Clock::now() + 250ms;
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    test::reset_peak_resident();
    const auto peak_before = test::peak_resident_bytes().value_or(0);
    const double cpu_before = cpu_seconds();

    // The flood, paced in slices of 10 ms.
    const std::string pcm(broadcast::max_pcm_frame, '\x01');
    const long total = static_cast<long>(options->seconds) * options->rate;
    const long per_slice = std::max(1L, static_cast<long>(options->rate) / 100);
    const auto started = Clock::now();
    long sent = 0;
    for (long slice = 0; sent < total; ++slice) {
        const long count = std::min(per_slice, total - sent);
        if (options->kind == "live-ended") {
            service.channel().send_repeated(sim::FrameKind::text, R"({"type":"live-ended"})", static_cast<std::size_t>(count));
        } else if (options->kind == "pcm") {
            service.channel().send_repeated(sim::FrameKind::binary, pcm, static_cast<std::size_t>(count));
        } else {
            for (long i = 0; i < count; ++i) {
                service.channel().send_text(
                    Json{{"type", "text"}, {"id", notice_id(sent + i)}, {"text", "请安静"}, {"display", false}}.dump());
            }
        }
        sent += count;
        std::this_thread::sleep_until(started + (slice + 1) * 10ms);
    }
    const auto flood_ended = Clock::now();

    // Frames arrive in order: the task has worked through the flood once the page takes a
    // notice sent after it. (Its acknowledgement would not tell: under a flood of notices the
    // queue of acknowledgements is full and drops it.)
    service.channel().send_text(Json{{"type", "text"}, {"id", marker}, {"text", "结束"}, {"display", false}}.dump());
    const auto done_by = Clock::now() + 120s;
    while (!marker_seen.load() && Clock::now() < done_by) std::this_thread::sleep_for(2ms);
    const auto finished = Clock::now();
    const bool done = marker_seen.load();

    const double cpu = cpu_seconds() - cpu_before;
    const auto peak = test::peak_resident_bytes().value_or(0);
    stop.store(true);
    page.join();
    runtime.stop();

    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("frames:            %ld %s frames, %d a second for %d s\n", sent, options->kind.c_str(), options->rate, options->seconds);
    std::printf("sending took:      %.0f ms\n", ms(flood_ended - started));
    std::printf("task caught up:    %s, %.0f ms after the flood ended (%.0f ms in all)\n", done ? "yes" : "NO (gave up after 120 s)",
                ms(finished - flood_ended), ms(finished - started));
    std::printf("CPU time:          %.2f s (simulator, TLS on both ends and the task, in one process)\n", cpu);
    std::printf("peak resident:     %.1f MiB (%.1f MiB above the start of the flood)\n", static_cast<double>(peak) / test::mib,
                static_cast<double>(peak - peak_before) / test::mib);
    std::printf("page:              %ld drains took %ld messages\n", drains.load(), drained.load());
    return done ? 0 : 1;
}
