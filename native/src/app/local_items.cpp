#include "app/local_items.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/viewer.hpp"
#include "base/file_io.hpp"
#include "base/mime.hpp"
#include "base/native_path.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"
#include "net/uuid.hpp"

namespace tessaline {
namespace {

shell::SchemeResponse plain(int status, const char* body) {
    return build_local_response(status, "text/plain; charset=utf-8", body);
}

// The root is a leading run of the path's components.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

void drop_local_item(std::vector<LocalItem>& items, const std::string& id) {
    std::erase_if(items, [&id](const LocalItem& item) { return item.id == id; });
}

bool contains_local_path(const std::vector<LocalItem>& items, const std::filesystem::path& path) {
    return std::any_of(items.begin(), items.end(), [&path](const LocalItem& item) { return item.path == path; });
}

std::string local_item_title(const std::filesystem::path& path) {
    const auto stem = path_to_utf8(path.stem());
    if (!stem) return default_local_title;
    return std::string(utf8::prefix(*stem, 60));
}

boost::asio::awaitable<Result<FrontState>> add_local(App& app) {
    {
        auto hold = lock_state(app.shared);
        if (!hold) co_return std::move(hold).take_error();
        const SharedState& s = **hold;
        if (!s.authenticated) co_return make_error(sign_in_required_text);
        const auto list = s.store.localByCode.find(s.store.codeId);
        if (list != s.store.localByCode.end() && list->second.size() >= max_local_items) {
            co_return make_error(local_limit_text);
        }
    }
    // The worker waits here, holding no lock, while the dialog is open.
    auto chosen = app.services.dialog.pick_html_file();
    if (!chosen) co_return std::move(chosen).take_error();
    if (!chosen->has_value()) co_return front_state(app);
    if ((*chosen)->empty()) co_return make_error(choose_local_file_text);

    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path_from_utf8(**chosen), ec);
    if (ec) co_return make_error(error_text(ec));
    if (!std::filesystem::is_regular_file(canonical, ec) || ec || !has_html_extension(canonical)) {
        co_return make_error(choose_html_text);
    }
    auto id = net::new_uuid_v4_text();
    if (!id) co_return std::move(id).take_error();

    {
        auto hold = lock_state(app.shared);
        if (!hold) co_return std::move(hold).take_error();
        SharedState& s = **hold;
        auto& list = s.store.localByCode[s.store.codeId];
        if (!contains_local_path(list, canonical)) {
            list.push_back(LocalItem{std::move(id).value(), local_item_title(canonical), canonical});
            if (auto saved = save_store(s); !saved) co_return std::move(saved).take_error();
        }
    }
    emit_state(app);
    co_return front_state(app);
}

Result<FrontState> remove_local(App& app, const std::string& id) {
    bool shown = false;
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        SharedState& s = **hold;
        if (!s.authenticated) return make_error(sign_in_required_text);
        if (auto list = s.store.localByCode.find(s.store.codeId); list != s.store.localByCode.end()) {
            drop_local_item(list->second, id);
        }
        shown = s.viewerItemId == id;
        if (auto saved = save_store(s); !saved) return std::move(saved).take_error();
    }
    if (shown) close_viewer(app);
    emit_state(app);
    return front_state(app);
}

shell::SchemeResponse build_local_response(int status, std::string content_type, std::string body) {
    return shell::SchemeResponse{
        status,
        {{"content-type", std::move(content_type)}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}},
        std::move(body)};
}

shell::SchemeResponse serve_local_scheme(App& app, const std::string& window_label, const std::string& uri) {
    if (window_label != "viewer") return plain(403, "Forbidden");
    std::filesystem::path root;
    std::filesystem::path candidate;
    {
        auto hold = app.shared.lock();
        if (hold.poisoned()) return plain(500, "State error");
        if (!hold->localRoot) return plain(404, "Not found");
        std::error_code ec;
        root = std::filesystem::canonical(*hold->localRoot, ec);
        if (ec) return plain(404, "Not found");
        auto url = net::parse_url(uri);
        if (!url) return plain(404, "Not found");
        const std::string path = url->path();
        if (path == "/") {
            if (!hold->localEntry) return plain(404, "Not found");
            candidate = *hold->localEntry;
        } else {
            const auto relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
            const std::string decoded = net::percent_decode(relative);
            if (!utf8::valid(decoded)) return plain(404, "Not found");
            candidate = root / path_from_utf8(decoded).relative_path();
        }
    }
    std::error_code ec;
    const auto file = std::filesystem::canonical(candidate, ec);
    if (ec || !inside(root, file) || !std::filesystem::is_regular_file(file, ec) || ec) return plain(404, "Not found");
    auto bytes = read_whole_file(file);
    if (!bytes) return plain(404, "Not found");
    return build_local_response(200, std::string(content_type_for_path(path_to_utf8_lossy(file))), std::move(*bytes));
}

}  // namespace tessaline
