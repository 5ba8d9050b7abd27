#include "platform/linux/main_thread.hpp"

#include <atomic>
#include <memory>

#include "base/report.hpp"

namespace tessaline::platform {
namespace {
// Process-wide: GTK has one main thread, the one that initialised it.
std::atomic<std::thread::id> main_thread_id{};
}

void set_main_thread(std::thread::id id) { main_thread_id.store(id); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id.load(); }

void post_to_main(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    // An idle source, not an invoke: even on the main thread the task runs later, never re-entrantly.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            call_reporting("a task posted to the main thread", *static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tessaline::platform
