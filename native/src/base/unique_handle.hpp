/*
 * Owns a single Win32 handle and closes it on destruction; INVALID_HANDLE_VALUE marks an empty
 * owner, which is what release() leaves behind when it gives the handle away.
 */
#pragma once

#include <windows.h>

#include <utility>

namespace tessaline {

// A Win32 handle closed on every path out.
class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~UniqueHandle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    [[nodiscard]] HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

private:
    HANDLE h_;
};

}  // namespace tessaline
