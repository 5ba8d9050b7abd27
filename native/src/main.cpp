#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "program/run.hpp"

namespace {

// WebKit's allocator starts while the libraries load, before main, and reads `Malloc` only
// then: with it unset, its scavenger thread wakes about ten times a second for as long as the
// program runs. So the process starts once more, with the variable set, from its own file.
// The variable set is what ends the loop: a start that finds it set, to any value, goes on.
// A failed exec goes on too, with WebKit's allocator. The shell takes the variable away again
// once the own pages' web process has it, so the viewer's web process keeps WebKit's own.
void restart_with_system_allocator(char** argv) {
    if (std::getenv("Malloc") != nullptr) return;
    // By its path, not by /proc/self/exe: the process keeps its name ("exe" otherwise).
    char path[PATH_MAX];
    const auto length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return;
    path[length] = '\0';
    if (setenv("Malloc", "1", 1) != 0) return;
    execv(path, argv);
}

}  // namespace

int main(int argc, char** argv) {
    restart_with_system_allocator(argv);
    return tessaline::run(TESSALINE_SERVICE_URL, {argv, argv + argc});
}
