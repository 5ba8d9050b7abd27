#pragma once

#include "platform/file_dialog.hpp"

typedef struct _GtkFileFilter GtkFileFilter;

namespace tessaline::platform {

// The dialog's one filter "网页" (floating reference).
[[nodiscard]] GtkFileFilter* new_html_filter();

// GtkFileChooserNative on the main thread while the calling (blocking) thread waits.
class GtkFileDialog final : public FileDialog {
public:
    [[nodiscard]] Result<std::optional<std::string>> pick_html_file() override;
};

}  // namespace tessaline::platform
