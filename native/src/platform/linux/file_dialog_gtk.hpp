#pragma once

#include <functional>
#include <string>

#include "platform/file_dialog.hpp"

typedef struct _GtkFileFilter GtkFileFilter;
typedef struct _GtkWindow GtkWindow;

namespace tessaline::platform {

// The dialog's one filter "网页" (floating reference).
[[nodiscard]] GtkFileFilter* new_html_filter();

// The dialog's title: it names the action, as the button that opens it does.
inline constexpr const char* file_dialog_title = "添加本地 HTML";

// A file chooser dialog on the main thread while the calling (blocking) thread waits: titled,
// transient for the window that asked, and no larger than the work area of that window's monitor.
class GtkFileDialog final : public FileDialog {
public:
    // The GTK window of a label, or null; called on the main thread.
    using WindowLookup = std::function<GtkWindow*(const std::string& label)>;

    explicit GtkFileDialog(WindowLookup lookup = {}) : lookup_(std::move(lookup)) {}

    [[nodiscard]] Result<std::optional<std::string>> pick_html_file(const std::string& parent) override;

private:
    WindowLookup lookup_;
};

}  // namespace tessaline::platform
