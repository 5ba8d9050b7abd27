#pragma once

// Opening an address in the user's default browser.

#include <string>

#include "base/result.hpp"

namespace tessaline {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Opens the address in the user's default browser.
    [[nodiscard]] virtual Result<void> open_url(const std::string& url) = 0;
};

}  // namespace tessaline
