#pragma once

// Local HTML files of the account, and the scheme that serves the one the viewer shows.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/front_state.hpp"
#include "app/records.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tessaline {

class App;

inline constexpr std::size_t max_local_items = 24;
inline constexpr const char* local_limit_text = "最多添加 24 个本地 HTML";
inline constexpr const char* choose_local_file_text = "请选择本地 HTML 文件";
inline constexpr const char* choose_html_text = "请选择 HTML 文件";
inline constexpr const char* default_local_title = "本地网页";
// A path of bytes that are not UTF-8 could not be written to the store.
inline constexpr const char* local_path_not_text = "文件路径含有无法识别的字符，请重命名后再添加";

void drop_local_item(std::vector<LocalItem>& items, const std::string& id);
[[nodiscard]] bool contains_local_path(const std::vector<LocalItem>& items, const std::filesystem::path& path);
// The file's stem cut to 60 characters, or "本地网页" when the stem is not text.
[[nodiscard]] std::string local_item_title(const std::filesystem::path& path);

[[nodiscard]] boost::asio::awaitable<Result<FrontState>> add_local(App& app, std::string asker = {});
[[nodiscard]] Result<FrontState> remove_local(App& app, const std::string& id);

[[nodiscard]] shell::SchemeResponse build_local_response(int status, std::string content_type, std::string body);
// Serves the local item shown in the viewer, and the files of its folder, to the viewer only.
// One byte range ("bytes=a-b", "bytes=a-", "bytes=-n") is answered 206 with its Content-Range:
// WebKit's media loader asks for the head of a video, and must not be handed the whole file.
[[nodiscard]] shell::SchemeResponse serve_local_scheme(App& app, const std::string& window_label, const std::string& uri,
                                                       const std::string& range = {});

}  // namespace tessaline
