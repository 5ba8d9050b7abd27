/*
 * Builds the state that pages display and announces its changes. front_state copies the shared
 * fields under the lock, queries the viewer window afterwards and keeps the result with the change
 * count it was built for. emit_state raises that count and posts at most one pending event to the
 * main thread, which reuses the kept result if the count still matches.
 */
#include "app/front_state.hpp"

#include "app/app.hpp"
#include "base/json_writer.hpp"
#include "base/native_path.hpp"
#include "window_labels.hpp"

namespace tessaline {

// Keeps the order of the items, one view for each, and carries the path as UTF-8 text because the
// result is written as JSON.
std::vector<LocalView> collect_local_views(const std::vector<LocalItem>& items) {
    std::vector<LocalView> views;
    views.reserve(items.size());
    for (const auto& item : items) views.push_back(LocalView{item.id, item.title, path_to_utf8_lossy(item.path)});
    return views;
}

std::string write_front_state(const FrontState& s) {
    json::Writer out(256);
    out.begin_object();
    out.key("authenticated").boolean(s.authenticated);
    out.key("offline").boolean(s.offline);
    out.key("items").begin_array();
    for (const auto& item : s.items) write_remote_item(out, item);
    out.end_array();
    out.key("local").begin_array();
    for (const auto& view : s.local) {
        out.begin_object();
        out.key("id").string(view.id);
        out.key("title").string(view.title);
        out.key("filename").string(view.filename);
        out.end_object();
    }
    out.end_array();
    out.key("lastValidated").integer(s.lastValidated);
    out.key("autoStart").boolean(s.autoStart);
    out.key("defaultId").string_or_null(s.defaultId);
    out.key("expanded").boolean(s.expanded);
    out.key("radialOpen").boolean(s.radialOpen);
    out.key("viewerItemId").string_or_null(s.viewerItemId);
    out.key("viewerVisible").boolean(s.viewerVisible);
    out.end_object();
    return out.take();
}

namespace {

Result<FrontState> build_front_state(App& app) {
    FrontState state;
    {
        auto hold = lock_state(app.shared);
        if (!hold) return std::move(hold).take_error();
        const SharedState& s = **hold;
        state.authenticated = s.authenticated;
        state.offline = s.offline;
        state.expanded = s.expanded;
        state.radialOpen = s.radialOpen;
        state.viewerItemId = s.viewerItemId;
        state.items = s.store.menu;
        state.lastValidated = s.store.lastValidated;
        state.autoStart = s.store.autoStart;
        state.defaultId = s.store.defaultId;
        // A code without local items has no entry here, and the local list then stays empty.
        if (const auto it = s.store.localByCode.find(s.store.codeId); it != s.store.localByCode.end()) {
            state.local = collect_local_views(it->second);
        }
    }
    // The window queries come after the lock is released.
    if (auto viewer = app.shell.get_window(viewer_label)) {
        const auto visible = viewer->is_visible();
        const auto minimized = viewer->is_minimized();
        // The viewer counts as visible only if both queries succeed; a failed one gives false and
        // not an error.
        state.viewerVisible = visible.ok() && *visible && minimized.ok() && !*minimized;
    }
    return state;
}

// The view model last built when no change has been announced since; else a new one.
Result<FrontState> latest_front_state(App& app) {
    StateEvents& events = app.state_events;
    {
        std::lock_guard lock(events.mutex);
        // If the count was 7 when a build began and a change made it 8 meanwhile, the result is
        // kept as 7 and does not match here, so the state is built again.
        if (events.last_built && events.last_built_at == events.changes.load()) return *events.last_built;
    }
    return front_state(app);
}

}  // namespace

Result<FrontState> front_state(App& app) {
    StateEvents& events = app.state_events;
    // Read before the state: a change announced during the build makes the result stale.
    const std::uint64_t changes = events.changes.load();
    auto state = build_front_state(app);
    // Only a successful build is kept; a failure leaves the previous result and its count in
    // place.
    if (state) {
        std::lock_guard lock(events.mutex);
        events.last_built = *state;
        events.last_built_at = changes;
    }
    return state;
}

void emit_state(App& app) {
    StateEvents& events = app.state_events;
    // The count must rise before the mark is tested. In the other order, a pending event could
    // clear the mark, find the old count and send the old state, with no further event to follow.
    events.changes.fetch_add(1);
    if (events.posted.exchange(true)) return;
    // The mark clears before the event is built, so that a change announced meanwhile posts again.
    app.shell.run_on_main([&app] {
        app.state_events.posted.store(false);
        auto state = latest_front_state(app);
        if (!state) return;
        (void)app.shell.emit(state_changed_event, write_front_state(*state));
    });
}

}  // namespace tessaline
