#pragma once

// GTK and WebKit are touched on the main thread only. A call from another thread is
// carried there and waits for its answer; on the main thread it runs directly, so the
// main thread never waits on itself.

#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include <glib.h>

namespace tessaline::platform {

// Set once by the shell before the event loop starts.
void set_main_thread(std::thread::id id);
[[nodiscard]] bool on_main_thread();

// Posts without waiting.
void post_to_main(std::function<void()> task);

template <class F>
auto invoke_on_main(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    auto answer = task.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            (*static_cast<std::packaged_task<R()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        &task);
    return answer.get();
}

}  // namespace tessaline::platform
