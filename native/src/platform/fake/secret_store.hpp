/*
 * Writes and removals first wait at the gate, reads do not; reads and removals run the one-shot
 * hook before they take the mutex. A failure text, while set, makes its operation fail and leaves
 * the secret as it was. The stored and store_raw calls pass by gate, hook and failures, so a test
 * can use them while another call is held.
 */
#pragma once

// A credential store in memory, holding one secret whatever the entry, for tests.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fake/gate.hpp"
#include "platform/secret_store.hpp"

namespace tessaline::platform::fake {

class FakeSecretStore final : public SecretStore {
public:
    Result<void> write(const SessionEntry&, std::string_view secret) override {
        // Passed before the mutex is taken, so a caller held here does not block the other
        // methods.
        gate.pass();
        std::lock_guard lock(mutex);
        if (fail_write) return make_error(*fail_write);
        secret_ = std::string(secret);
        return success();
    }
    Result<std::optional<std::string>> read(const SessionEntry&) override {
        run_interleave();
        std::lock_guard lock(mutex);
        if (fail_read) return make_error(*fail_read);
        return secret_;
    }
    Result<void> remove(const SessionEntry&) override {
        gate.pass();
        run_interleave();
        std::lock_guard lock(mutex);
        // Counted before the failure check: a failed removal counts too.
        ++removals;
        if (fail_remove) return make_error(*fail_remove);
        secret_.reset();
        return success();
    }
    std::optional<std::string> stored() {
        std::lock_guard lock(mutex);
        return secret_;
    }
    void store_raw(std::string bytes) {
        std::lock_guard lock(mutex);
        secret_ = std::move(bytes);
    }

    Gate gate;
    std::mutex mutex;
    std::optional<std::string> fail_write;
    std::optional<std::string> fail_read;
    std::optional<std::string> fail_remove;
    int removals = 0;
    // Runs once, just before the next read or removal: another task's work slipping in.
    std::function<void()> interleave;

private:
    void run_interleave() {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex);
            // Swapped out under the lock but run after it is released, so the work may call this
            // store again without deadlock and finds the hook already empty.
            work.swap(interleave);
        }
        if (work) work();
    }

    std::optional<std::string> secret_;
};

}  // namespace tessaline::platform::fake
