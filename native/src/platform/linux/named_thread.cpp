#include "platform/linux/named_thread.hpp"

#include <pthread.h>

#include <cstring>

#include "base/report.hpp"

namespace tessaline::platform {
namespace {

struct Job {
    const char* name;
    std::function<void()> body;
};

}  // namespace

Result<void> run_named_thread(const char* name, std::size_t stack_size, std::function<void()> job) {
    Job data{name, std::move(job)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread{};
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* job = static_cast<Job*>(arg);
            // Named from inside: from outside the job could already be running, or done.
            pthread_setname_np(pthread_self(), job->name);
            try {
                job->body();
            } catch (...) {
                // None may end the process from here; the thread's name says where it was.
                report_current_exception(job->name);
            }
            return nullptr;
        },
        &data);
    pthread_attr_destroy(&attr);
    if (rc != 0) return make_error(std::strerror(rc));
    pthread_join(thread, nullptr);
    return success();
}

}  // namespace tessaline::platform
