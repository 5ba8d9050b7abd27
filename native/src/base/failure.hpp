#pragma once

// The one text an exception becomes where it must not go further (a command, a task, a thread).

#include <exception>
#include <string>

#include "base/result.hpp"
#include "base/utf8.hpp"

namespace tessaline {

inline constexpr const char* internal_error_text = "内部错误";

// Call inside a catch block: "内部错误：" and the exception's own text, when it has one.
[[nodiscard]] inline Error caught_error() {
    try {
        throw;
    } catch (const std::exception& e) {
        return make_error(std::string(internal_error_text) + "：" + utf8::lossy(e.what()));
    } catch (...) {
        return make_error(internal_error_text);
    }
}

}  // namespace tessaline
