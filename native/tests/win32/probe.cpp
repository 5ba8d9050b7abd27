// A second program for the Win32 tests, started by them as a user or the shell would start it.
//   win32_probe record-args FILE ARGS...   writes its arguments to FILE, one a line, in UTF-8
//   win32_probe second-start ID ARGS...    claims the single-instance guard ID with ARGS and
//                                          exits 0 when it handed them over, 2 when it came first
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/native_path.hpp"
#include "platform/win32/single_instance.hpp"

int main() {
    const std::vector<std::string> args = tessaline::platform::command_line_arguments();
    if (args.size() >= 2 && args[0] == "record-args") {
        std::ofstream out(tessaline::path_from_utf8(args[1]), std::ios::binary);
        for (std::size_t i = 2; i < args.size(); ++i) out << args[i] << '\n';
        return out ? 0 : 1;
    }
    if (args.size() >= 2 && args[0] == "second-start") {
        const std::vector<std::string> handed(args.begin() + 2, args.end());
        auto guard = tessaline::platform::SingleInstance::claim(args[1], handed, [](auto, auto) {});
        if (!guard) return 1;
        return *guard ? 2 : 0;
    }
    return 64;
}
