/*
 * Answers the calls that pages make to the program. dispatch_command finds the entry by name,
 * wraps the call's arguments in CommandArgs and runs the entry's body, either at once or as a task
 * of the runtime. A body reads its arguments first and stops at the first bad one, then calls the
 * module that does the work, and its outcome becomes JSON text or an error for the responder.
 * Bodies that change shared state release its lock before they build the view model, which takes
 * the same lock.
 */
#include "app/commands.hpp"

#include "app/app.hpp"
#include "app/bubble_input.hpp"
#include "app/front_state.hpp"
#include "app/local_items.hpp"
#include "app/viewer.hpp"
#include "app/layout.hpp"
#include "app/windows.hpp"
#include "base/failure.hpp"
#include "base/json_value.hpp"
#include "base/utf8.hpp"
#include "broadcast/service.hpp"
#include "service/menu_sync.hpp"
#include "service/session.hpp"

namespace tessaline {
namespace {

// An answer is JSON text, so these four letters reach the page as the JSON value null and not as a
// string.
CommandResult null_result() { return std::string("null"); }

// Gives commands that change the view model a common answer: the fresh state as JSON, or the error
// moved out of the failed result unchanged.
CommandResult state_result(Result<FrontState> state) {
    if (!state) return std::move(state).take_error();
    return write_front_state(*state);
}

CommandResult done_or(Result<void> r) {
    if (!r) return std::move(r).take_error();
    return null_result();
}

}  // namespace

// Arguments that are not an object count as having no keys. A key holding JSON null is still
// found, so its reader reports a wrong type and not a missing key. The pointer refers into args_
// and lives no longer than this object.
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

// Integers pass as well as fractions, so 5 is read as 5.0, while the text "5" is refused.
Result<double> CommandArgs::number(std::string_view name) const {
    const auto* v = member(name);
    if (v == nullptr) return invalid(name, "command " + command_ + " missing required key " + std::string(name));
    if (!v->is_number()) return invalid(name, std::string("invalid type: ") + json::kind_name(json::kind_of(*v)) + ", expected f64");
    return v->get<double>();
}

Result<void> open_config(App& app) { return app.services.opener.open_url(app.base_url + "/#desktopPanel"); }

CommandResult set_auto_start(App& app, bool value) {
    // The entry is switched first; the pages show the stored flag, never the entry's state.
    if (auto r = app.services.autostart.set_enabled(value); !r) return std::move(r).take_error();
    {
        // This scope ends the lock before front_state, which locks the same state to build the
        // answer.
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        (*hold)->store.autoStart = value;
        if (auto saved = save_store(**hold); !saved) return std::move(saved).take_error();
    }
    emit_state(app);
    return state_result(front_state(app));
}

// The fields are copied under one lock, so they belong to the same moment; turning them into text
// waits until the lock is released.
CommandResult device_info(App& app) {
    nlohmann::json info;  // sorted keys
    {
        auto hold = app.shared.lock_or(device_state_unavailable_text);
        if (!hold) return std::move(hold).take_error();
        const SharedState& s = **hold;
        info["authenticated"] = s.authenticated;
        info["codeId"] = s.store.codeId;
        info["id"] = s.store.deviceId;
        info["name"] = s.store.deviceName;
    }
    return info.dump();
}

// The trimmed text is both what is measured and what is stored, so a name of spaces alone counts 0
// and is refused. The length comes from utf8::count and not from the byte size, which is larger
// for Chinese text: 40 such characters take 120 bytes. A failed save returns before the reconnect.
Result<void> save_device_name(App& app, const std::string& name) {
    const std::string trimmed(utf8::trim(name));
    const std::size_t length = utf8::count(trimmed);
    if (length < 1 || length > 40) return make_error(device_name_invalid_text);
    {
        auto hold = app.shared.lock_or(device_state_unavailable_text);
        if (!hold) return std::move(hold).take_error();
        (*hold)->store.deviceName = trimmed;
        if (auto saved = save_store(**hold); !saved) return saved;
    }
    // The broadcast channel registers the classroom again under the new name.
    broadcast::reconnect_broadcast(app);
    return success();
}

// Built on the first call and kept for the program's life, so the returned reference and pointers
// to its entries stay valid. Each entry has one body set, sync or async, and dispatch_command
// chooses the way to run it by testing sync.
const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> t;
        const auto sync = [&t](std::string name, SyncCommand body) { t.push_back({std::move(name), std::move(body), {}}); };

        sync("front_state", [](App& app, const CommandArgs&) { return state_result(front_state(app)); });
        // Both arguments are read before anything opens, so a bad toggle has no effect on the
        // item. With toggle true the main window's layout is left alone here.
        sync("open_item", [](App& app, const CommandArgs& args) -> CommandResult {
            auto id = args.string("id");
            if (!id) return std::move(id).take_error();
            auto toggle = args.boolean("toggle");
            if (!toggle) return std::move(toggle).take_error();
            if (auto opened = open_item(app, *id, *toggle); !opened) return std::move(opened).take_error();
            if (!*toggle) {
                // Opened from the panel or the radial menu: the window returns to the bubble.
                if (auto r = apply_main_layout(app, false); !r) return std::move(r).take_error();
            }
            return state_result(front_state(app));
        });
        sync("bubble_click", [](App& app, const CommandArgs&) { return state_result(bubble_click(app)); });
        sync("remove_local", [](App& app, const CommandArgs& args) -> CommandResult {
            auto id = args.string("id");
            if (!id) return std::move(id).take_error();
            return state_result(remove_local(app, *id));
        });
        sync("open_config", [](App& app, const CommandArgs&) { return done_or(open_config(app)); });
        sync("set_expanded", [](App& app, const CommandArgs& args) -> CommandResult {
            auto value = args.boolean("value");
            if (!value) return std::move(value).take_error();
            return state_result(set_expanded(app, *value));
        });
        // All three arguments are required; a call without persistPosition fails and does not fall
        // back to a default. The answer is null, so a drag does not build a view model for every
        // step.
        sync("move_window", [](App& app, const CommandArgs& args) -> CommandResult {
            auto x = args.number("x");
            if (!x) return std::move(x).take_error();
            auto y = args.number("y");
            if (!y) return std::move(y).take_error();
            auto persist = args.boolean("persistPosition");
            if (!persist) return std::move(persist).take_error();
            return done_or(move_window(app, *x, *y, *persist));
        });
        sync("set_auto_start", [](App& app, const CommandArgs& args) -> CommandResult {
            auto value = args.boolean("value");
            if (!value) return std::move(value).take_error();
            return set_auto_start(app, *value);
        });
        sync("quit_app", [](App& app, const CommandArgs&) -> CommandResult {
            // The shell ends the loop after this answer has gone out.
            app.shell.exit(0);
            return null_result();
        });
        sync("open_radial_menu", [](App& app, const CommandArgs&) { return state_result(open_radial_menu(app)); });
        sync("close_radial_menu", [](App& app, const CommandArgs&) { return state_result(close_radial_menu(app)); });
        sync("open_timer", [](App& app, const CommandArgs&) { return done_or(open_timer(app)); });
        sync("device_info", [](App& app, const CommandArgs&) { return device_info(app); });
        sync("save_device_name", [](App& app, const CommandArgs& args) -> CommandResult {
            auto name = args.string("name");
            if (!name) return std::move(name).take_error();
            return done_or(save_device_name(app, *name));
        });
        // Serialized by the broadcast module, since this status is not part of the view model that
        // other commands answer with.
        sync("broadcast_connection", [](App& app, const CommandArgs&) -> CommandResult {
            auto status = broadcast::broadcast_connection(app);
            if (!status) return std::move(status).take_error();
            return broadcast::serialize_broadcast_status(*status);
        });
        sync("reconnect_broadcast", [](App& app, const CommandArgs&) -> CommandResult {
            broadcast::reconnect_broadcast(app);
            return null_result();
        });
        sync("broadcast_drain", [](App& app, const CommandArgs&) { return broadcast::broadcast_drain(app); });
        // Nothing comes back from the acknowledgement itself: once both arguments have been read,
        // the answer is null.
        sync("broadcast_ack", [](App& app, const CommandArgs& args) -> CommandResult {
            auto id = args.string("id");
            if (!id) return std::move(id).take_error();
            auto status = args.string("status");
            if (!status) return std::move(status).take_error();
            broadcast::broadcast_ack(app, *id, *status);
            return null_result();
        });
        sync("broadcast_visibility", [](App& app, const CommandArgs& args) -> CommandResult {
            auto visible = args.boolean("visible");
            if (!visible) return std::move(visible).take_error();
            return done_or(broadcast_visibility(app, *visible));
        });

        // These bodies take CommandArgs by value, because a coroutine can be suspended after its
        // caller's objects are gone. The copy in its frame stays valid across each co_await.
        const auto async = [&t](std::string name, AsyncCommand body) { t.push_back({std::move(name), {}, std::move(body)}); };
        async("activate", [](App& app, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
            auto code = args.string("code");
            if (!code) co_return std::move(code).take_error();
            co_return state_result(co_await activate(app, std::move(code).value()));
        });
        async("sync_menu", [](App& app, CommandArgs) -> boost::asio::awaitable<CommandResult> {
            co_return state_result(co_await sync_menu(app));
        });
        async("add_local", [](App& app, CommandArgs) -> boost::asio::awaitable<CommandResult> {
            co_return state_result(co_await add_local(app));
        });
        async("logout", [](App& app, CommandArgs) -> boost::asio::awaitable<CommandResult> {
            co_return state_result(co_await logout(app));
        });
        return t;
    }();
    return table;
}

bool dispatch_command(App& app, shell::Invocation& call) { return dispatch_command(app, call, command_table()); }

// The size test turns away a name before the table is searched. Its limits come from logout with 6
// characters and broadcast_connection with 20, so a command with a shorter or longer name needs
// them widened, or it is never found. They apply to a table passed in by the caller too.
bool dispatch_command(App& app, shell::Invocation& call, const std::vector<CommandEntry>& table) {
    // No name of the table is shorter than 6 or longer than 20 characters.
    if (call.command.size() < 6 || call.command.size() > 20) return false;
    const CommandEntry* entry = nullptr;
    for (const auto& e : table) {
        // The first match wins, so a second entry of the same name would never run.
        if (e.name == call.command) {
            entry = &e;
            break;
        }
    }
    // The responder has not been used at this point, which leaves the answer for an unknown name
    // to the caller.
    if (entry == nullptr) return false;

    auto responder = call.responder;
    if (entry->sync) {
        // The barrier: an exception must not unwind into the shell's C callbacks.
        const auto result = [&]() -> CommandResult {
            try {
                return entry->sync(app, CommandArgs(call.command, call.args));
            } catch (...) {
                return caught_error();
            }
        }();
        // One of the two is called, once, before dispatch_command returns.
        if (result.ok()) responder->resolve(result.value());
        else responder->reject(result.error());
        return true;
    }
    // The task can outlive this function, so the body, the arguments and the responder are
    // captured by value. Only app is held by reference and must outlast the task. The true
    // returned below means that the command was accepted, not that it has finished.
    app.runtime.spawn([&app, body = entry->async, args = CommandArgs(call.command, call.args),
                       responder]() -> boost::asio::awaitable<void> {
        // The barrier: a task that throws still answers its call.
        std::optional<CommandResult> result;
        // Only the body runs inside the try. The answer is sent after it, so an exception thrown
        // while answering cannot lead to a second answer.
        try {
            result.emplace(co_await body(app, args));
        } catch (...) {
            result.emplace(caught_error());
        }
        if (result->ok()) responder->resolve(std::move(*result).value());
        else responder->reject(result->error());
    });
    return true;
}

}  // namespace tessaline
