/*
 * Binds the command names that pages call to the code that runs them, and supplies the bodies of a
 * few commands itself. A call enters through the two-argument dispatch_command, is looked up in
 * the table, and runs either on the main thread or as a task, after its arguments have been read
 * by type. Bodies hand back a Result, which small helpers turn into the JSON text or error the
 * page receives. Those that touch the shared state do so under its lock, and a changed store is
 * queued for saving before the lock is released.
 */
#include "commands/command_table.hpp"

#include "app/app.hpp"
#include "app/bubble_actions.hpp"
#include "app/front_state.hpp"
#include "app/layout.hpp"
#include "app/local_items.hpp"
#include "app/viewer.hpp"
#include "app/windows.hpp"
#include "base/utf8.hpp"
#include "broadcast/service.hpp"
#include "service/menu_sync.hpp"
#include "service/session.hpp"

namespace tessaline {
namespace {

// An answer must be JSON text, so a command with nothing to report sends the four characters null
// rather than an empty string.
CommandResult null_result() { return std::string("null"); }

// An error passes through unchanged; only a successful state is written out as text.
CommandResult state_result(Result<FrontState> state) {
    if (!state) return std::move(state).take_error();
    return write_front_state(*state);
}

CommandResult done_or(Result<void> r) {
    if (!r) return std::move(r).take_error();
    return null_result();
}

using Awaited = boost::asio::awaitable<CommandResult>;

}  // namespace

// The fragment is appended to base_url as it stands, so a base_url ending in a slash would give
// two in a row.
Result<void> open_config(App& app) { return app.services.opener.open_url(app.base_url + "/#desktopPanel"); }

// If switching the entry fails, the function returns before the stored flag is touched, so nothing
// is saved or emitted.
CommandResult set_auto_start(App& app, bool value) {
    // The entry is switched first; the pages show the stored flag, never the entry's state.
    if (auto r = app.services.autostart.set_enabled(value); !r) return std::move(r).take_error();
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        (*hold)->store.autoStart = value;
        // Queued under the lock because it reads the locked state. The dispatcher sees
        // queued_count change and holds the answer until the write ends, rejecting the call if it
        // failed.
        app.store_saver.queue(**hold);
    }
    // Stays below the block: the lock is released at its brace, so neither emit_state nor
    // front_state is called with it held.
    emit_state(app);
    return state_result(front_state(app));
}

// Copies four values into a JSON object under the lock, then writes the text after releasing it.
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
    // dump throws on a string that is not valid UTF-8; the dispatcher's barrier turns that into an
    // error answer.
    return info.dump();
}

Result<void> save_device_name(App& app, const std::string& name) {
    const std::string trimmed(utf8::trim(name));
    const std::size_t length = utf8::count(trimmed);
    // The limits apply to the trimmed name: one with nothing left counts 0 and is refused, 40
    // passes and 41 does not. A refusal comes before the lock, so the stored name stays as it was.
    if (length < 1 || length > 40) return make_error(device_name_invalid_text);
    SaveTicket saving;
    {
        auto hold = app.shared.lock_or(device_state_unavailable_text);
        if (!hold) return std::move(hold).take_error();
        (*hold)->store.deviceName = trimmed;
        // The ticket is declared outside the block so that its callback is attached after the lock
        // is released.
        saving = app.store_saver.queue(**hold);
    }
    // Once the new name is saved, the broadcast channel registers the classroom again under it.
    saving->when_done([&app](const Result<void>& saved) {
        // A failed save leaves the running connection alone. The callback keeps a reference to
        // app, which must therefore outlive the write.
        if (saved) broadcast::reconnect_broadcast(app);
    });
    // Means only that the save is queued; a failed write reaches the page through the dispatcher's
    // own wait on the last ticket.
    return success();
}

// Built once, on the first call, and kept for the life of the program, so pointers to entries stay
// valid. A new name must have 6 to 20 characters, as logout (6) and broadcast_connection (20) do,
// or the dispatcher turns it away before searching.
const std::vector<CommandEntry>& command_table() {
    // Arguments are named in the order they are read; the first missing or mistyped one answers.
    static const std::vector<CommandEntry> table{
        sync_command("front_state", {}, [](App& app) { return state_result(front_state(app)); }),
        async_command<std::string>("activate", {"code"}, [](App& app, std::string code) -> Awaited {
            auto task = activate(app, std::move(code));
            co_return state_result(co_await std::move(task));
        }),
        async_command("sync_menu", {}, [](App& app) -> Awaited {
            auto task = sync_menu(app);
            co_return state_result(co_await std::move(task));
        }),
        sync_command<std::string, bool>("open_item", {"id", "toggle"}, [](App& app, const std::string& id, bool toggle) -> CommandResult {
            return state_result(open_item(app, id, toggle));
        }),
        sync_command("bubble_click", {}, [](App& app) { return state_result(bubble_click(app)); }),
        // The dialog belongs to the window that asked.
        CommandEntry{"add_local", {}, [](App& app, CommandArgs args) -> Awaited {
            // Written as a bare CommandEntry because async_command passes a body only its named
            // arguments, not the caller's window label. The empty second field marks it as a task.
            auto task = add_local(app, args.caller());
            co_return state_result(co_await std::move(task));
        }},
        sync_command<std::string>("remove_local", {"id"}, [](App& app, const std::string& id) {
            return state_result(remove_local(app, id));
        }),
        sync_command("open_config", {}, [](App& app) { return done_or(open_config(app)); }),
        async_command("logout", {}, [](App& app) -> Awaited {
            auto task = logout(app);
            co_return state_result(co_await std::move(task));
        }),
        sync_command<bool>("set_expanded", {"value"}, [](App& app, bool value) { return state_result(set_expanded(app, value)); }),
        sync_command<double, double, bool>("move_window", {"x", "y", "persistPosition"},
                                           [](App& app, double x, double y, bool persist) {
                                               return done_or(move_window(app, x, y, persist));
                                           }),
        sync_command<bool>("set_auto_start", {"value"}, [](App& app, bool value) { return set_auto_start(app, value); }),
        sync_command("quit_app", {}, [](App& app) -> CommandResult {
            // The shell ends the loop after this answer has gone out.
            app.shell.exit(0);
            return null_result();
        }),
        sync_command("open_radial_menu", {}, [](App& app) { return state_result(open_radial_menu(app)); }),
        sync_command("close_radial_menu", {}, [](App& app) { return state_result(close_radial_menu(app)); }),
        sync_command("open_timer", {}, [](App& app) { return done_or(open_timer(app)); }),
        sync_command("device_info", {}, [](App& app) { return device_info(app); }),
        sync_command<std::string>("save_device_name", {"name"}, [](App& app, const std::string& name) {
            return done_or(save_device_name(app, name));
        }),
        sync_command<bool>("broadcast_visibility", {"visible"}, [](App& app, bool visible) {
            return done_or(broadcast_visibility(app, visible));
        }),
        sync_command("broadcast_connection", {}, [](App& app) -> CommandResult {
            auto status = broadcast::broadcast_connection(app);
            if (!status) return std::move(status).take_error();
            // The status arrives as a struct and needs writing out, whereas broadcast_drain
            // already returns JSON text and is passed on directly.
            return broadcast::serialize_broadcast_status(*status);
        }),
        sync_command("reconnect_broadcast", {}, [](App& app) -> CommandResult {
            // Returns nothing, so the page's null says the request was made, not that a connection
            // exists.
            broadcast::reconnect_broadcast(app);
            return null_result();
        }),
        sync_command("broadcast_drain", {}, [](App& app) { return broadcast::broadcast_drain(app); }),
        sync_command<std::string, std::string>("broadcast_ack", {"id", "status"},
                                               [](App& app, const std::string& id, const std::string& status) -> CommandResult {
                                                   broadcast::broadcast_ack(app, id, status);
                                                   return null_result();
                                               }),
    };
    return table;
}

bool dispatch_command(App& app, shell::Invocation& call) { return dispatch_command(app, call, command_table()); }

}  // namespace tessaline
