#include "base/runtime.hpp"

namespace tessaline {

Runtime::Runtime(std::size_t workers) : guard_(io_.get_executor()) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this] {
            // A task that throws past its own handler must not take the worker with it.
            while (true) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace tessaline
