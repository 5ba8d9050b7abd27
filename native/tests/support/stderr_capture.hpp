#pragma once

// What the process writes to stderr while a capture lives, readable at any moment (the test's
// own waits poll it; GoogleTest's capture gives its text only once, at its end).

#include <cstdio>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "support/sandbox.hpp"

namespace tessaline::test {

class StderrCapture {
public:
    StderrCapture() : file_(sandbox_.path() / "stderr.txt") {
        std::fflush(stderr);
        saved_ = dup(fileno(stderr));
        // Binary: the text as the program wrote it, without Windows' CR before each LF.
        if (std::freopen(file_.string().c_str(), "wb", stderr) == nullptr) saved_ = -1;
    }
    ~StderrCapture() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, fileno(stderr));
            close(saved_);
        }
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    [[nodiscard]] std::string text() const {
        std::fflush(stderr);
        return read_file(file_);
    }
    [[nodiscard]] bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    Sandbox sandbox_;
    std::filesystem::path file_;
    int saved_ = -1;
};

}  // namespace tessaline::test
