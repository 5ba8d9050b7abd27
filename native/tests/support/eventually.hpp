#pragma once

#include <chrono>
#include <thread>

namespace tessaline::test {

// Polls until the condition holds or the limit passes; true when it held.
template <class F>
[[nodiscard]] bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tessaline::test
