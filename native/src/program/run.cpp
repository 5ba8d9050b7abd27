/*
 * Starts the program in a fixed order: toolkit, single-instance guard, generated context,
 * services, shell, App, then the shell's loop. The callbacks are made before the App they call, so
 * they capture the local pointer app by reference and see null until it is set. A failure of the
 * toolkit, the guard or the context ends the process through fatal(). After the loop the store is
 * flushed and the process exits without destroying the locals of run().
 */
#include "program/run.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "app/layout.hpp"
#include "app/local_items.hpp"
#include "app_context.hpp"
#include "base/report.hpp"
#include "base/runtime.hpp"
#include "broadcast/service.hpp"
#include "commands/command_table.hpp"
#include "identity.hpp"
#include "platform/linux/autostart_xdg.hpp"
#include "platform/linux/named_thread.hpp"
#include "platform/linux/opener_gio.hpp"
#include "platform/linux/paths.hpp"
#include "platform/linux/secret_store_libsecret.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/file_dialog_gtk.hpp"
#include "service/api.hpp"
#include "service/background_sync.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "startup/startup.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

// _Exit runs no destructors or exit handlers and need not flush the streams, so the text is
// flushed by hand first.
[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// The configuration is made on a thread of its own with an 8 MiB stack and joined.
config::AppContext make_context(const std::string& base_url) {
    // Filled on the other thread; still empty after the join means that the creation threw, which
    // is reported apart from a thread that could not be made.
    std::optional<config::AppContext> context;
    auto ran = platform::run_named_thread("gen-context", 8 * 1024 * 1024, [&context, &base_url] {
        try {
            context.emplace(config::build_app_context(embedded_asset_table(), base_url));
        } catch (...) {
            report_current_exception("the generated context's creation");
            context.reset();
        }
    });
    if (!ran) fatal("unable to create thread with 8MiB stack: " + ran.error());
    if (!context) fatal("the generated context failed during its creation");
    return std::move(*context);
}

}  // namespace

int run(const std::string& service_base_url, const std::vector<std::string>& args) {
    if (auto ok = shell::gtk::GtkShell::init_toolkit(); !ok) {
        fatal(std::string(identity::product_name) + " failed to start: " + ok.error());
    }

    App* app = nullptr;
    auto guard = platform::SingleInstance::claim(identity::identifier, args, [&app](std::vector<std::string> later_args, std::string cwd) {
        // A later start that arrives before the App exists is dropped here.
        if (app != nullptr) on_second_instance(*app, later_args, cwd);
    });
    if (!guard) fatal(std::string(identity::product_name) + " failed to start: " + guard.error());
    if (!*guard) return 0;  // the running instance confirmed; it opens its panel

    // Made only once the guard is won, so a later start returns without doing this work.
    config::AppContext context = make_context(service_base_url);

    platform::LibsecretStore secrets;
    platform::XdgAutoStart autostart = platform::XdgAutoStart::for_running_program();
    platform::GioUrlOpener opener;
    // Bound late, like app: the dialog is built before the shell and gets no parent window until
    // this is set below.
    shell::gtk::GtkShell* dialog_owner = nullptr;
    platform::GtkFileDialog dialog([&dialog_owner](const std::string& label) {
        return dialog_owner != nullptr ? dialog_owner->gtk_window(label) : nullptr;
    });
    service::HttpsServiceApi api(service_base_url);
    broadcast::Service broadcast_state;
    // One worker: nothing blocks it (dialogs and keyring calls go through run_blocking), and a
    // second one only doubled the wake-ups of every timer.
    Runtime runtime(1);

    shell::gtk::ShellHandlers handlers;
    // Until the App exists this gives false and dispatches nothing.
    handlers.commands = [&app](shell::Invocation& call) { return app != nullptr && dispatch_command(*app, call); };
    handlers.local_scheme = [&app](const std::string& label, const std::string& uri, const std::string& range) {
        if (app == nullptr) return build_local_response(500, "text/plain; charset=utf-8", "State error");
        return serve_local_scheme(*app, label, uri, range);
    };
    // Unlike the two handlers above, this one uses app without a test, so it must not run before
    // app is set.
    handlers.setup = [&app]() { return setup_app(*app, platform::app_data_dir()); };
    handlers.window_shape = [](const std::string& label, shell::LogicalSize size) {
        return label == main_label ? main_window_shape(size) : std::nullopt;
    };
    // Both arguments are moved from and must not be used after this line.
    shell::gtk::GtkShell shell(std::move(context), std::move(handlers));
    dialog_owner = &shell;

    App application(shell, PlatformServices{secrets, autostart, opener, dialog},
                    ServiceLinks{api, broadcast_state, spawn_background_sync}, runtime, service_base_url);
    // From here on the callbacks reach the App; this has to come before shell.run().
    app = &application;

    const int code = shell.run();
    // The last copy of the store queued reaches the disk before the process ends.
    application.store_saver.flush();
    // Workers may still run; the process ends here without unwinding under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace tessaline
