#pragma once

#include "platform/url_opener.hpp"

namespace tessaline::platform {

// The desktop's default handler of the address (the browser for web addresses).
class GioUrlOpener final : public UrlOpener {
public:
    [[nodiscard]] Result<void> open_url(const std::string& url) override;
};

}  // namespace tessaline::platform
