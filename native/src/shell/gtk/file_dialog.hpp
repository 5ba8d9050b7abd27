#pragma once

#include "app/platform_services.hpp"

namespace tessaline::shell::gtk {

// GtkFileChooserNative on the main thread while the calling (blocking) thread waits.
class GtkFileDialog final : public FileDialog {
public:
    [[nodiscard]] Result<std::optional<std::string>> pick_html_file() override;
};

}  // namespace tessaline::shell::gtk
