#include "base/report.hpp"

#include <cstdio>
#include <string>

namespace tessaline {

void report_exception(std::string_view where, const std::exception_ptr& failure) noexcept {
    if (!failure) return;
    std::string what;
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "an exception of an unknown type";
        }
        std::string line = "exception at ";
        line.append(where);
        line += ": ";
        line += what;
        line += '\n';
        // One write, so that lines of other threads do not interleave with it.
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // No memory left for the line: the place at least.
        std::fputs("exception at a boundary (no memory to say more)\n", stderr);
    }
}

}  // namespace tessaline
