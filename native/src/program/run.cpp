#include "program/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <unistd.h>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/local_items.hpp"
#include "app/startup.hpp"
#include "app_context.hpp"
#include "identity.hpp"
#include "platform/autostart_xdg.hpp"
#include "platform/opener_gio.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store_libsecret.hpp"
#include "platform/single_instance.hpp"
#include "shell/gtk/file_dialog.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace tessaline {
namespace {

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextJob {
    std::string base_url;
    std::optional<config::AppContext> context;
};

// The configuration is made on a thread of its own with an 8 MiB stack and joined.
config::AppContext make_context(const std::string& base_url) {
    ContextJob job{base_url, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread{};
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<ContextJob*>(data);
            try {
                job->context.emplace(config::build_app_context(embedded_asset_table(), job->base_url));
            } catch (...) {
                job->context.reset();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "gen-context");
    pthread_join(thread, nullptr);
    if (!job.context) fatal("the generated context failed during its creation");
    return std::move(*job.context);
}

}  // namespace

int run(const std::string& service_base_url) {
    if (auto ok = shell::gtk::GtkShell::init_toolkit(); !ok) {
        fatal(std::string(identity::product_name) + " failed to start: " + ok.error());
    }

    App* app = nullptr;
    auto guard = platform::SingleInstance::claim(identity::identifier, {}, [&app](std::vector<std::string> args, std::string cwd) {
        if (app != nullptr) on_second_instance(*app, args, cwd);
    });
    if (!guard) fatal(std::string(identity::product_name) + " failed to start: " + guard.error());
    if (!*guard) return 0;  // the running instance opens its panel

    config::AppContext context = make_context(service_base_url);

    platform::LibsecretStore secrets;
    platform::XdgAutoStart autostart = platform::XdgAutoStart::for_running_program();
    platform::GioUrlOpener opener;
    shell::gtk::GtkFileDialog dialog;
    service::HttpsServiceApi api(service_base_url);
    Runtime runtime(2);

    shell::gtk::ShellHandlers handlers;
    handlers.commands = [&app](shell::Invocation& call) { return app != nullptr && dispatch_command(*app, call); };
    handlers.local_scheme = [&app](const std::string& label, const std::string& uri, const std::string& range) {
        if (app == nullptr) return build_local_response(500, "text/plain; charset=utf-8", "State error");
        return serve_local_scheme(*app, label, uri, range);
    };
    handlers.setup = [&app]() { return setup_app(*app, platform::app_data_dir()); };
    shell::gtk::GtkShell shell(std::move(context), std::move(handlers));

    App application(shell, PlatformServices{secrets, autostart, opener, dialog}, api, runtime, service_base_url);
    app = &application;

    const int code = shell.run();
    // Workers may still run; the process ends here without unwinding under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace tessaline
