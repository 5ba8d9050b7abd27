/*
 * One mutex guards a scripted queue of input samples, the current rectangle and the lists of
 * recorded calls. Taking a sample sets the rectangle to the one it carries and a move shifts it,
 * so a later window_rect sees either result. Handles matter only in the pin record; otherwise
 * there is a single window.
 */
#pragma once

// The native window calls: answers input samples from a queue and records what was asked.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/native_windows.hpp"

namespace tessaline::platform::fake {

class FakeNativeWindows final : public NativeWindows {
public:
    void pin_topmost(std::uintptr_t handle) override {
        std::lock_guard lock(mutex);
        pinned.push_back(handle);
    }
    std::optional<InputSample> sample_input(std::uintptr_t) override {
        std::lock_guard lock(mutex);
        ++samples_taken;
        if (samples.empty()) return std::nullopt;
        auto next = samples.front();
        samples.erase(samples.begin());
        // A queued nullopt is used up as one failed query and leaves the rectangle alone.
        if (next) window = next->window;
        return next;
    }
    std::optional<ScreenRect> window_rect(std::uintptr_t) override {
        std::lock_guard lock(mutex);
        return window;
    }
    void move_window(std::uintptr_t, ScreenPoint origin) override {
        std::lock_guard lock(mutex);
        moves.push_back(origin);
        // The size is kept: 10,20,110,70 moved to 5,5 becomes 5,5,105,55.
        window = ScreenRect{origin.x, origin.y, origin.x + (window.right - window.left),
                            origin.y + (window.bottom - window.top)};
    }

    std::mutex mutex;
    std::vector<std::uintptr_t> pinned;
    // Nothing in the queue: the query fails.
    std::vector<std::optional<InputSample>> samples;
    int samples_taken = 0;
    std::vector<ScreenPoint> moves;
    ScreenRect window;
};

}  // namespace tessaline::platform::fake
