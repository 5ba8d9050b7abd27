#include "app/local_items.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "app/viewer.hpp"
#include "base/contained_file.hpp"
#include "base/mime.hpp"
#include "base/native_path.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"
#include "net/uuid.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

shell::SchemeResponse plain(int status, const char* body) {
    return build_local_response(status, "text/plain; charset=utf-8", body);
}

// A name in the path that starts with "." (".ssh", ".env", "..", a store of the program's own):
// a lesson saved in the home folder would otherwise serve the whole hidden tree of it.
bool has_hidden_part(const std::filesystem::path& path) {
    for (const auto& part : path) {
        const auto text = path_to_utf8_lossy(part);
        if (!text.empty() && text.front() == '.') return true;
    }
    return false;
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

boost::asio::awaitable<Result<FrontState>> add_local(App& app, std::string asker) {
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
    // The dialog waits on the user, holding no lock, on a thread of its own: never on a worker.
    auto pick = [&dialog = app.services.dialog, asker = std::move(asker)] { return dialog.pick_html_file(asker); };
    auto chosen = co_await app.runtime.run_blocking(std::move(pick));
    if (!chosen) co_return std::move(chosen).take_error();
    if (!chosen->has_value()) co_return front_state(app);
    if ((*chosen)->empty()) co_return make_error(choose_local_file_text);

    std::filesystem::path canonical;
    {
        auto opened = open_regular_file(path_from_utf8(**chosen));
        if (!opened) co_return make_error(opened.error() == not_a_regular_file_text ? choose_html_text : opened.error());
        canonical = opened->final_path();
    }
    if (!has_html_extension(canonical)) co_return make_error(choose_html_text);
    // Refused before it enters the state: kept there, it would make every later save fail.
    if (!path_to_utf8(canonical)) co_return make_error(local_path_not_text);
    auto id = net::new_uuid_v4_text();
    if (!id) co_return std::move(id).take_error();

    SaveTicket saving;
    {
        auto hold = lock_state(app.shared);
        if (!hold) co_return std::move(hold).take_error();
        SharedState& s = **hold;
        auto& list = s.store.localByCode[s.store.codeId];
        if (!contains_local_path(list, canonical)) {
            list.push_back(LocalItem{std::move(id).value(), local_item_title(canonical), canonical});
            saving = app.store_saver.queue(s);
        }
    }
    if (saving) {
        if (auto saved = co_await save_result(saving); !saved) co_return std::move(saved).take_error();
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
        app.store_saver.queue(s);
    }
    if (shown) close_viewer(app);
    emit_state(app);
    return front_state(app);
}

shell::SchemeResponse build_local_response(int status, std::string content_type, std::string body) {
    return shell::SchemeResponse{
        status,
        {{"content-type", std::move(content_type)}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}},
        std::move(body), std::nullopt};
}

namespace {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

std::optional<std::uint64_t> whole_number(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// One satisfiable range of a file of `size` bytes; anything else is served whole.
std::optional<ByteRange> single_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (size == 0 || header.substr(0, unit.size()) != unit) return std::nullopt;
    header.remove_prefix(unit.size());
    const auto dash = header.find('-');
    if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return std::nullopt;
    const auto from = header.substr(0, dash);
    const auto to = header.substr(dash + 1);
    if (from.empty()) {
        const auto tail = whole_number(to);
        if (!tail || *tail == 0) return std::nullopt;
        return ByteRange{size - std::min(*tail, size), size - 1};
    }
    const auto first = whole_number(from);
    if (!first || *first >= size) return std::nullopt;
    if (to.empty()) return ByteRange{*first, size - 1};
    const auto last = whole_number(to);
    if (!last || *last < *first) return std::nullopt;
    return ByteRange{*first, std::min(*last, size - 1)};
}

}  // namespace

shell::SchemeResponse serve_local_scheme(App& app, const std::string& window_label, const std::string& uri,
                                         const std::string& range) {
    if (window_label != viewer_label) return plain(403, "Forbidden");
    std::filesystem::path root;
    std::filesystem::path relative;
    bool entry = false;
    {
        auto hold = app.shared.lock();
        if (hold.poisoned()) return plain(500, "State error");
        if (!hold->localRoot) return plain(404, "Not found");
        root = *hold->localRoot;
        auto url = net::parse_url(uri);
        if (!url) return plain(404, "Not found");
        const std::string path = url->path();
        if (path == "/") {
            if (!hold->localEntry) return plain(404, "Not found");
            // The item's file, by its name in the folder it was shown from.
            if (hold->localEntry->parent_path() != root) return plain(404, "Not found");
            entry = true;
            relative = hold->localEntry->filename();
        } else {
            const auto rest = path.substr(std::min(path.find_first_not_of('/'), path.size()));
            const std::string decoded = net::percent_decode(rest);
            // A NUL would cut the path short of what the address names.
            if (!utf8::valid(decoded) || decoded.find('\0') != std::string::npos) return plain(404, "Not found");
            relative = path_from_utf8(decoded).relative_path();
            if (has_hidden_part(relative)) return plain(404, "Not found");
        }
    }
    // Opened first, inside the folder, and judged by what was opened: a name swapped for a link
    // after any look at it cannot lead the read elsewhere.
    auto file = open_file_beneath(root, relative);
    if (!file) return plain(404, "Not found");
    // A link inside the folder may still lead to a hidden name; the item's own file is what the
    // user chose, whatever its name.
    const bool own_entry = entry && file->below_root() == relative;
    if (!own_entry && has_hidden_part(file->below_root())) return plain(404, "Not found");
    // Answered as a stream: a lesson's video may be far larger than anything worth holding in memory.
    auto content = file->read();
    if (!content) return plain(404, "Not found");
    const auto size = content->size;
    const auto part = single_range(range, size);
    auto response = build_local_response(part ? 206 : 200,
                                         std::string(content_type_for_path(path_to_utf8_lossy(file->final_path()))), {});
    if (part) {
        if (!content->stream->seekg(static_cast<std::streamoff>(part->first))) return plain(404, "Not found");
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(part->first) + "-" +
                                                           std::to_string(part->last) + "/" + std::to_string(size));
    }
    response.stream = shell::StreamBody{std::move(content->stream), part ? part->last - part->first + 1 : size};
    return response;
}

}  // namespace tessaline
