/*
 * Carries either an operation's value or an Error through a return. Both constructors are
 * implicit, so a function can return a plain value or make_error(...) directly, and the caller
 * tests ok() before reading either side.
 */
#pragma once

// Errors are values: an operation gives its result or one user-facing text.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaline {

struct Error {
    std::string text;
};

[[nodiscard]] inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // The alternative is chosen by position, so the variant never has to pick one by conversion
    // from the argument.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Needs ok(): on an error std::get throws std::bad_variant_access. error() below throws in the
    // same way on a success.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    [[nodiscard]] const std::string& error() const { return std::get<1>(v_).text; }
    [[nodiscard]] Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// With no value to hold, a flag and a text are enough; here error() on a success gives an empty
// string and does not throw.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : ok_(false), error_(std::move(error.text)) {}

    [[nodiscard]] bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] Error take_error() && { return Error{std::move(error_)}; }

private:
    bool ok_ = true;
    std::string error_;
};

inline Result<void> success() { return {}; }

}  // namespace tessaline
