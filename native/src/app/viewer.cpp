/*
 * Opens a cloud or local item in the single viewer window. find_target turns an id into a title
 * and a source, and open_item compares that source with the one recorded in the shared state: a
 * match reuses the window, anything else closes it, records the new item and builds a window
 * again. The state lock is taken in short stretches and released before files are opened or
 * windows are touched. The navigation filter and the popup handler given to the window apply one
 * address rule to whatever its page asks for later.
 */
#include "app/viewer.hpp"

#include <filesystem>

#include "app/app.hpp"
#include "app/layout.hpp"
#include "base/contained_file.hpp"
#include "base/native_path.hpp"
#include "net/url.hpp"
#include "net/web_address.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

// source is the checked address of a cloud item or the final path of a local one as text; it is
// what open_item compares and stores as viewerSource. Whether canonical is set tells the two kinds
// apart.
struct Target {
    std::string title;
    std::string source;
    std::optional<std::filesystem::path> canonical;  // local items only
};

// Cloud items are searched first, so they win when a local item has the same id. A matching cloud
// item with a refused address ends the search with that error instead of falling back to the local
// list.
Result<Target> find_target(App& app, const std::string& id) {
    std::string title;
    std::filesystem::path local_path;
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        const SharedState& s = **hold;
        if (!s.authenticated) return make_error(sign_in_required_text);
        for (const auto& item : s.store.menu) {
            if (item.id != id) continue;
            auto source = net::check_web_url(item.url);
            if (!source) return std::move(source).take_error();
            return Target{item.title, std::move(source).value(), std::nullopt};
        }
        const LocalItem* found = nullptr;
        // Only the list of the current codeId is searched; an item kept under another code counts
        // as missing.
        if (const auto list = s.store.localByCode.find(s.store.codeId); list != s.store.localByCode.end()) {
            for (const auto& item : list->second) {
                if (item.id != id) continue;
                found = &item;
                break;
            }
        }
        if (found == nullptr) return make_error(item_missing_text);
        // found points into the shared store and is valid only under the lock, so what is needed
        // later is copied out here.
        title = found->title;
        local_path = found->path;
    }
    // The file is opened after the lock: the final path of the opened file, where it really is,
    // links and junctions followed.
    auto opened = open_regular_file(local_path);
    // The extension is judged on the final path, not the stored one: a link page.html that leads
    // to notes.txt is refused.
    if (!opened || !has_html_extension(opened->final_path())) return make_error(local_file_moved_text);
    return Target{std::move(title), path_to_utf8_lossy(opened->final_path()), opened->final_path()};
}

// The bubble above the viewer: a click on it (`toggle`) leaves it where it is; an item opened
// from the panel or the radial menu returns the window to the bubble, whose layout puts it on
// top, so that each of its operations is made once.
Result<void> place_bubble(App& app, bool toggle) {
    if (!toggle) return apply_main_layout(app, false);
    auto main = app.shell.get_window(main_label);
    // Without a main window there is nothing to raise, which is not an error.
    if (!main) return success();
    (void)main->set_always_on_top(true);
    pin_topmost(app, *main);
    return success();
}

}  // namespace

bool has_html_extension(const std::filesystem::path& path) {
    // extension() gives only the last suffix with its dot, so page.html.txt is refused, and so is
    // the mixed case page.Html.
    const auto ext = path_to_utf8_lossy(path.extension());
    return ext == ".html" || ext == ".htm" || ext == ".HTML" || ext == ".HTM";
}

Result<FrontState> open_item(App& app, const std::string& id, bool toggle) {
    auto target = find_target(app, id);
    if (!target) return std::move(target).take_error();

    bool same = false;
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        // Both must match: an item that kept its id but got a new address or file is opened
        // afresh.
        same = (*hold)->viewerItemId == id && (*hold)->viewerSource == target->source;
    }
    if (same) {
        // If the state still names the item but its window is gone, control falls through to the
        // rebuild below.
        if (auto viewer = app.shell.get_window(viewer_label)) {
            const auto visible = viewer->is_visible();
            const auto minimized = viewer->is_minimized();
            // A failed visibility query counts as not showing, so the viewer is revealed rather
            // than hidden; a failed minimized query counts as not minimized.
            const bool showing = visible.ok() && *visible && !(minimized.ok() && *minimized);
            if (toggle && showing) {
                if (auto r = viewer->hide(); !r) return std::move(r).take_error();
            } else if (auto r = reveal_window(app, *viewer); !r) {
                return std::move(r).take_error();
            }
            emit_state(app);
            if (auto r = place_bubble(app, toggle); !r) return std::move(r).take_error();
            return front_state(app);
        }
    }

    // Must come before the fields are set below, since it clears all four of them.
    close_viewer(app);

    std::string url;
    if (target->canonical) {
        // For /lessons/a/index.html the root becomes /lessons/a and the entry the file itself; the
        // window gets the fixed local address, which does not contain the path.
        const auto folder = target->canonical->parent_path();
        if (folder.empty()) return make_error(local_path_invalid_text);
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        (*hold)->localRoot = folder;
        (*hold)->localEntry = *target->canonical;
        url = local_viewer_url;
    } else {
        auto parsed = net::parse_url(target->source);
        if (!parsed) return std::move(parsed).take_error();
        url = parsed->href();
    }
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        (*hold)->viewerItemId = id;
        (*hold)->viewerSource = target->source;
    }
    if (auto viewer = open_viewer_window(app, target->title, url, target->canonical.has_value()); !viewer) {
        // Clears the fields just recorded and destroys the window if it was built but could not be
        // revealed.
        close_viewer(app);
        return make_error("网页打开失败：" + viewer.error());
    }
    emit_state(app);
    if (auto r = place_bubble(app, toggle); !r) return std::move(r).take_error();
    return front_state(app);
}

Result<std::shared_ptr<shell::Window>> open_viewer_window(App& app, const std::string& title, const std::string& url,
                                                          bool local) {
    auto main = app.shell.get_window(main_label);
    if (!main) return make_error(main_window_missing_text);
    auto monitor = main->current_monitor();
    if (!monitor) return std::move(monitor).take_error();
    if (!monitor->has_value()) return make_error(no_monitor_text);
    const auto& area = (*monitor)->work_area;
    const double s = (*monitor)->scale_factor;

    shell::WindowOptions options;
    options.label = viewer_label;
    options.url = shell::PageUrl::external(url);
    options.title = "塔岚 · " + title;
    // The work area is divided by the scale to get logical units: 1920 by 1040 at scale 1.25 gives
    // a window of 1536 by 832.
    options.position = shell::LogicalPosition{area.x / s, area.y / s};
    options.inner_size = shell::LogicalSize{area.width / s, area.height / s};
    options.min_inner_size = shell::LogicalSize{420, 320};
    // Built hidden and shown by reveal_window below, so a failed build and a failed reveal give
    // different errors.
    options.visible = false;
    options.always_on_top = true;
    options.secure_custom_scheme = local;
    options.navigation_filter = [](const std::string& to) { return allow_viewer_navigation(to); };
    // This handler and the next hold app by reference, so app has to outlive the window.
    options.new_window_handler = [&app](const std::string& to) { redirect_viewer_popup(app, to); };
    // The bubble stays above the viewer also when the user brings the viewer forward.
    options.brought_forward = [&app] {
        if (auto bubble = app.shell.get_window(main_label)) pin_topmost(app, *bubble);
    };

    auto built = app.shell.build_window(std::move(options));
    if (!built) return make_error("E-VIEW-01：" + built.error());
    if (auto shown = reveal_window(app, **built); !shown) return make_error("E-VIEW-02：" + shown.error());
    return std::move(built).value();
}

void close_viewer(App& app) {
    if (auto viewer = app.shell.get_window(viewer_label)) (void)viewer->destroy();
    {
        auto hold = app.shared.lock();
        // With a poisoned lock the fields stay as they are, but the window is still destroyed and
        // the event still sent.
        if (!hold.poisoned()) {
            hold->viewerItemId.reset();
            hold->viewerSource.reset();
            hold->localRoot.reset();
            hold->localEntry.reset();
        }
    }
    emit_state(app);
}

bool allow_viewer_navigation(const std::string& url) {
    // An address that does not parse is refused, as is one of any other scheme, such as data:.
    auto parsed = net::parse_url(url);
    if (!parsed) return false;
    if (parsed->scheme() == shell::local_scheme) return true;
    if (parsed->scheme() == "https" || parsed->scheme() == "http") return net::check_web_url(url).ok();
    return false;
}

void redirect_viewer_popup(App& app, const std::string& url) {
    // A refused address is dropped silently and the viewer keeps its page.
    if (!allow_viewer_navigation(url)) return;
    if (auto viewer = app.shell.get_window(viewer_label)) {
        (void)viewer->navigate(url);
        (void)reveal_window(app, *viewer);
    }
}

}  // namespace tessaline
