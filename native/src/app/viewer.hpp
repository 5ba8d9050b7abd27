#pragma once

// The item viewer window "viewer": one cloud or local item at a time.

#include <string>

#include "app/front_state.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tessaline {

class App;

inline constexpr const char* sign_in_required_text = "请先激活";
inline constexpr const char* item_missing_text = "项目不存在";
inline constexpr const char* local_file_moved_text = "本地 HTML 已移动，请重新添加";
inline constexpr const char* local_path_invalid_text = "本地 HTML 路径无效";
inline constexpr const char* local_viewer_url = "tessaline-local://localhost/";

// Shows the item, hides it again when `toggle` and it shows already, or rebuilds the viewer;
// the bubble stays above it. Without `toggle` (the panel, the radial menu) the window returns
// to the bubble.
[[nodiscard]] Result<FrontState> open_item(App& app, const std::string& id, bool toggle);

[[nodiscard]] Result<std::shared_ptr<shell::Window>> open_viewer_window(App& app, const std::string& title,
                                                                        const std::string& url, bool local);

// Destroys the viewer without a close request, clears the viewer fields and emits the
// state; never fails.
void close_viewer(App& app);

// The viewer's navigation filter: its own local scheme, or an http(s) address the item rule accepts.
[[nodiscard]] bool allow_viewer_navigation(const std::string& url);
// A new-window request: an allowed address replaces the viewer's page; no window is created.
void redirect_viewer_popup(App& app, const std::string& url);

// HTML files only: the extension exactly html, htm, HTML or HTM.
[[nodiscard]] bool has_html_extension(const std::filesystem::path& path);

}  // namespace tessaline
