#pragma once

#include "platform/url_opener.hpp"

namespace tessaline::platform {

// The user's default handler of the address (the browser for web addresses), through the shell.
class ShellUrlOpener final : public UrlOpener {
public:
    [[nodiscard]] Result<void> open_url(const std::string& url) override;
};

}  // namespace tessaline::platform
