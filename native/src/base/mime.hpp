#pragma once

// Content types by file extension, for the embedded pages and for local files that a page loads.

#include <optional>
#include <string_view>

namespace tessaline {

// `ext` without its dot, in any letter case ("HTML", "js"); nothing for an unknown extension.
[[nodiscard]] std::optional<std::string_view> mime_type_for_extension(std::string_view ext);

// The type for the extension of the path's last segment; "application/octet-stream" when it has
// none or an unknown one. A leading dot names a hidden file, not an extension (".bashrc").
[[nodiscard]] std::string_view content_type_for_path(std::string_view path);

}  // namespace tessaline
