#pragma once

// The native file-open dialog.

#include <optional>
#include <string>

#include "base/result.hpp"

namespace tessaline {

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Asks for one HTML file ("网页": *.html, *.htm), in a dialog that belongs to the window
    // labelled `parent` (the one whose page asked). Blocks the calling thread until the user
    // answers, so it is called through Runtime::run_blocking, never on a worker; nothing when
    // cancelled; the chosen path as given by the dialog.
    [[nodiscard]] virtual Result<std::optional<std::string>> pick_html_file(const std::string& parent) = 0;
};

}  // namespace tessaline
