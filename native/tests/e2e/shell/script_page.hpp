#pragma once

// An app page of the shell tests' own: index.html that loads one script, read from the source
// tree at each request.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_context.hpp"

namespace tessaline::test {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ScriptPage final : public AssetLookup {
public:
    // `script` is the page's name for the script; `source` where it lies.
    ScriptPage(std::string title, std::string script, std::string source)
        : title_(std::move(title)), script_(std::move(script)), source_(std::move(source)) {}

    void setup() override {}
    std::optional<std::string> get(std::string_view path) const override {
        if (path == "/index.html") {
            return "<!doctype html><meta charset=utf-8><title>" + title_ + "</title><script defer src=" + script_ +
                   "></script>";
        }
        if (path == "/" + script_) return read_text(source_);
        return std::nullopt;
    }
    void iterate(const Visitor&) const override {}
    std::vector<HashSource> csp_hashes(std::string_view) const override { return {}; }

private:
    std::string title_;
    std::string script_;
    std::string source_;
};

}  // namespace tessaline::test
