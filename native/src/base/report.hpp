#pragma once

// Where an exception must go no further (a task's end, a thread's, a callback from C code), it
// stops there, and says so: one line on stderr naming the place and the exception's text.

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tessaline {

// "exception at {where}: {what}"; nothing for an empty pointer. Never throws.
void report_exception(std::string_view where, const std::exception_ptr& failure) noexcept;

// Call inside a catch block: reports the exception being handled.
inline void report_current_exception(std::string_view where) noexcept {
    report_exception(where, std::current_exception());
}

// Runs `body` at a boundary: an exception is reported as at `where` and gives `fallback`.
template <class F, class R = std::invoke_result_t<F&>>
R call_reporting(std::string_view where, F&& body, std::type_identity_t<R> fallback) noexcept {
    try {
        return body();
    } catch (...) {
        report_current_exception(where);
        return fallback;
    }
}

// The same for a body that gives nothing.
template <class F>
void call_reporting(std::string_view where, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        report_current_exception(where);
    }
}

}  // namespace tessaline
