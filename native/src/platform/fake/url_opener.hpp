#pragma once

// An opener that writes down the addresses it was given, for tests.

#include <optional>
#include <string>
#include <vector>

#include "platform/url_opener.hpp"

namespace tessaline::platform::fake {

class FakeOpener final : public UrlOpener {
public:
    Result<void> open_url(const std::string& url) override {
        if (fail) return make_error(*fail);
        opened.push_back(url);
        return success();
    }
    std::vector<std::string> opened;
    std::optional<std::string> fail;
};

}  // namespace tessaline::platform::fake
