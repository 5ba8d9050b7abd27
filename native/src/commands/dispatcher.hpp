#pragma once

// The command bridge's dispatcher: exact names, arguments bound by type in the table's order,
// synchronous commands answered on the calling (main) thread and asynchronous ones as tasks of
// the runtime that answer the call themselves. An exception of a body answers as an error.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tessaline {

class App;

// The call's argument object; each read fails with the invalid-args text.
class CommandArgs {
public:
    CommandArgs(std::string command, nlohmann::json args, std::string caller = {})
        : command_(std::move(command)), args_(std::move(args)), caller_(std::move(caller)) {}

    // The label of the window whose page called.
    [[nodiscard]] const std::string& caller() const { return caller_; }

    [[nodiscard]] Result<std::string> string(std::string_view name) const;
    [[nodiscard]] Result<bool> boolean(std::string_view name) const;
    [[nodiscard]] Result<double> number(std::string_view name) const;
    [[nodiscard]] const std::string& name() const { return command_; }

    // The argument of that name as T (std::string, bool or double).
    template <class T>
    [[nodiscard]] Result<T> get(std::string_view name) const {
        if constexpr (std::is_same_v<T, std::string>) return string(name);
        else if constexpr (std::is_same_v<T, bool>) return boolean(name);
        else {
            static_assert(std::is_same_v<T, double>, "arguments are strings, bools or 64-bit floats");
            return number(name);
        }
    }

private:
    [[nodiscard]] Error invalid(std::string_view name, const std::string& reason) const;
    [[nodiscard]] const nlohmann::json* member(std::string_view name) const;

    std::string command_;
    nlohmann::json args_;
    std::string caller_;
};

// A command's answer: JSON text, or one error text.
using CommandResult = Result<std::string>;
using SyncCommand = std::function<CommandResult(App&, const CommandArgs&)>;
using AsyncCommand = std::function<boost::asio::awaitable<CommandResult>(App&, CommandArgs)>;

struct CommandEntry {
    std::string name;
    SyncCommand sync;    // set for commands answered on the main thread
    AsyncCommand async;  // set for commands run as tasks
};

// The arguments named, read as T... in that order; the first missing or mistyped one is the error.
template <class... T>
[[nodiscard]] Result<std::tuple<T...>> read_args(const CommandArgs& args,
                                                 const std::array<std::string_view, sizeof...(T)>& names) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> Result<std::tuple<T...>> {
        std::tuple<std::optional<T>...> values;
        std::optional<Error> failed;
        [[maybe_unused]] const auto read = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            if (failed) return;
            using U = std::tuple_element_t<K, std::tuple<T...>>;
            auto value = args.get<U>(names[K]);
            if (value) std::get<K>(values).emplace(std::move(value).value());
            else failed = std::move(value).take_error();
        };
        (read(std::integral_constant<std::size_t, I>{}), ...);
        if (failed) return std::move(*failed);
        return std::tuple<T...>(std::move(*std::get<I>(values))...);
    }(std::index_sequence_for<T...>{});
}

// A command answered on the main thread: its arguments T... (named in `names`) are read once, in
// order, and handed to body(App&, T...) -> CommandResult.
template <class... T, class Body>
[[nodiscard]] CommandEntry sync_command(std::string name, std::array<std::string_view, sizeof...(T)> names, Body body) {
    return CommandEntry{std::move(name),
                        [names, body](App& app, const CommandArgs& args) -> CommandResult {
                            auto values = read_args<T...>(args, names);
                            if (!values) return std::move(values).take_error();
                            return std::apply([&](T&... v) { return body(app, std::move(v)...); }, *values);
                        },
                        {}};
}

// A command run as a task: body(App&, T...) -> awaitable<CommandResult>.
template <class... T, class Body>
[[nodiscard]] CommandEntry async_command(std::string name, std::array<std::string_view, sizeof...(T)> names, Body body) {
    return CommandEntry{std::move(name),
                        {},
                        [names, body](App& app, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                            auto values = read_args<T...>(args, names);
                            if (!values) co_return std::move(values).take_error();
                            // Made outside the co_await: its arguments are temporaries GCC 12
                            // must not carry across the suspension.
                            auto task = std::apply([&](T&... v) { return body(app, std::move(v)...); }, *values);
                            co_return co_await std::move(task);
                        }};
}

// False for a name no command of the table has; the shell then answers "Command … not found".
bool dispatch_command(App& app, shell::Invocation& call, const std::vector<CommandEntry>& table);

}  // namespace tessaline
