#pragma once

// A value behind one non-recursive mutex that remembers a holder ending by an exception:
// the state it left may be half-changed, so every later holder is told, for good.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace tessaline {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Hold {
    public:
        Hold(Hold&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;

        ~Hold() {
            if (owner_ != nullptr && lock_.owns_lock() &&
                std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_.store(true);
            }
        }

        [[nodiscard]] bool poisoned() const { return owner_->poisoned_.load(); }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        void unlock() { lock_.unlock(); }

    private:
        friend class Guarded;
        explicit Hold(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
        Hold(Guarded& owner, std::try_to_lock_t)
            : owner_(&owner), lock_(owner.mutex_, std::try_to_lock), exceptions_at_entry_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    // Always obtains the lock; the holder decides what a poisoned mark means to it.
    [[nodiscard]] Hold lock() { return Hold(*this); }

    // The lock when no one holds it, else nothing.
    [[nodiscard]] std::optional<Hold> try_lock() {
        Hold hold(*this, std::try_to_lock);
        if (!hold.lock_.owns_lock()) return std::nullopt;
        return hold;
    }

    // The common rule: a poisoned hold is released and becomes the given error text.
    [[nodiscard]] Result<Hold> lock_or(const char* poisoned_text) {
        Hold hold(*this);
        if (hold.poisoned()) {
            hold.unlock();
            return make_error(poisoned_text);
        }
        return hold;
    }

    [[nodiscard]] bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace tessaline
