#include "commands/dispatcher.hpp"

#include "app/app.hpp"
#include "base/failure.hpp"
#include "base/report.hpp"
#include "base/json_value.hpp"
#include "base/runtime.hpp"

namespace tessaline {

const nlohmann::json* CommandArgs::member(std::string_view name) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(std::string(name));
    return it == args_.end() ? nullptr : &*it;
}

Error CommandArgs::invalid(std::string_view name, const std::string& reason) const {
    return make_error("invalid args `" + std::string(name) + "` for command `" + command_ + "`: " + reason);
}

Result<std::string> CommandArgs::string(std::string_view name) const {
    const auto* v = member(name);
    if (v == nullptr) return invalid(name, "command " + command_ + " missing required key " + std::string(name));
    if (!v->is_string()) return invalid(name, std::string("invalid type: ") + json::kind_name(json::kind_of(*v)) + ", expected a string");
    return v->get<std::string>();
}

Result<bool> CommandArgs::boolean(std::string_view name) const {
    const auto* v = member(name);
    if (v == nullptr) return invalid(name, "command " + command_ + " missing required key " + std::string(name));
    if (!v->is_boolean()) return invalid(name, std::string("invalid type: ") + json::kind_name(json::kind_of(*v)) + ", expected a boolean");
    return v->get<bool>();
}

Result<double> CommandArgs::number(std::string_view name) const {
    const auto* v = member(name);
    if (v == nullptr) return invalid(name, "command " + command_ + " missing required key " + std::string(name));
    if (!v->is_number()) return invalid(name, std::string("invalid type: ") + json::kind_name(json::kind_of(*v)) + ", expected f64");
    return v->get<double>();
}

bool dispatch_command(App& app, shell::Invocation& call, const std::vector<CommandEntry>& table) {
    // No name of the table is shorter than 6 or longer than 20 characters.
    if (call.command.size() < 6 || call.command.size() > 20) return false;
    const CommandEntry* entry = nullptr;
    for (const auto& e : table) {
        if (e.name == call.command) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) return false;

    auto responder = call.responder;
    if (entry->sync) {
        const std::uint64_t queued_before = app.store_saver.queued_count();
        // The barrier: an exception must not unwind into the shell's C callbacks.
        auto result = [&]() -> CommandResult {
            try {
                return entry->sync(app, CommandArgs(call.command, call.args, call.window_label));
            } catch (...) {
                report_current_exception("the command " + call.command);
                return caught_error();
            }
        }();
        if (!result.ok()) {
            responder->reject(result.error());
            return true;
        }
        // A command that changed the store answers once its copy is on the disk, with the write's
        // error if it failed; the main thread does not wait for it.
        if (app.store_saver.queued_count() != queued_before) {
            app.store_saver.last_queued()->when_done(
                [responder, answer = std::move(result).value()](const Result<void>& saved) {
                    if (saved.ok()) responder->resolve(answer);
                    else responder->reject(saved.error());
                });
            return true;
        }
        responder->resolve(std::move(result).value());
        return true;
    }
    app.runtime.spawn([&app, body = entry->async, args = CommandArgs(call.command, call.args, call.window_label),
                       responder]() -> boost::asio::awaitable<void> {
        // The barrier: a task that throws still answers its call.
        std::optional<CommandResult> result;
        try {
            // Made outside the co_await: GCC 12 must not carry the argument copy across it.
            auto task = body(app, args);
            result.emplace(co_await std::move(task));
        } catch (...) {
            report_current_exception("the command " + args.name());
            result.emplace(caught_error());
        }
        if (result->ok()) responder->resolve(std::move(*result).value());
        else responder->reject(result->error());
    });
    return true;
}

}  // namespace tessaline
