#pragma once

// The platform services the core drives directly: the default browser and the file dialog.
// Start at sign-in and the credential store have their own headers.

#include <optional>
#include <string>

#include "base/result.hpp"

namespace tessaline {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Opens the address in the user's default browser.
    [[nodiscard]] virtual Result<void> open_url(const std::string& url) = 0;
};

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Asks for one HTML file ("网页": *.html, *.htm). Blocks the calling thread until the user
    // answers, so it is called through Runtime::run_blocking, never on a worker; nothing when
    // cancelled; the chosen path as given by the dialog.
    [[nodiscard]] virtual Result<std::optional<std::string>> pick_html_file() = 0;
};

}  // namespace tessaline
