#include <cstdio>

#include "app/shared.hpp"
#include "platform/paths.hpp"

int main() {
    tessaline::SharedState state;
    state.storePath = tessaline::platform::store_path();
    state.store = tessaline::load_store(state.storePath);
    if (auto saved = tessaline::save_store(state); !saved) {
        std::fprintf(stderr, "Failed to setup app: %s\n", saved.error().c_str());
        return 101;
    }
    std::printf("store: %s\n", state.storePath.c_str());
    return 0;
}
