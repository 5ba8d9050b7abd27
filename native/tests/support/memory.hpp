#pragma once

// Peak resident memory of this process, read from /proc: what a test that bounds memory
// compares before and after its act.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace tessaline::test {

// VmHWM in bytes; nothing where /proc does not tell.
[[nodiscard]] inline std::optional<std::uint64_t> peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

// Starts the peak afresh from the current resident size (Linux 4.0 and later), so that a
// test's bound covers its own act and not what ran before it in the same process.
inline void reset_peak_resident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// How far the peak rose above `before`. The kernel folds each thread's page counts into the
// process's now and then, so right after a reset the peak may read a few pages under `before`.
[[nodiscard]] inline std::uint64_t peak_growth_since(std::uint64_t before) {
    const auto now = peak_resident_bytes().value_or(before);
    return now > before ? now - before : 0;
}

inline constexpr std::uint64_t mib = 1u << 20;

}  // namespace tessaline::test
