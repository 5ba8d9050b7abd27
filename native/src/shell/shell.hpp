#pragma once

// The webview shell as the platform-neutral code sees it: windows by label, the page
// bridge's commands and events, custom-scheme answers and the main thread.
// Backends: shell/gtk (GTK 3 + WebKitGTK) and shell/fake (in memory, for tests).

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessaline::shell {

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

// The monitor's area minus panels, in physical pixels.
struct WorkArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WorkArea&) const = default;
};

struct Monitor {
    WorkArea work_area;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

// The outline of what a transparent window's page draws, in logical points from its top-left
// corner: where a screen has no compositor, only this part of the window is shown and takes input.
struct WindowShape {
    enum class Kind { ellipse, rounded_rectangle };
    Kind kind = Kind::rounded_rectangle;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double radius = 0;  // rounded_rectangle: of its corners
    bool operator==(const WindowShape&) const = default;
};

// What a window shows: one of the program's own pages or an outside address.
struct PageUrl {
    enum class Kind { app, external };
    Kind kind = Kind::app;
    // app: the asset path without the leading "/" ("index.html"); external: the whole URL.
    std::string value;

    static PageUrl app_page(std::string path) { return {Kind::app, std::move(path)}; }
    static PageUrl external(std::string url) { return {Kind::external, std::move(url)}; }
};

struct WindowOptions {
    std::string label;
    PageUrl url;
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalPosition> position;
    bool center = false;
    bool resizable = true;
    bool transparent = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    // Media may start without a user gesture (the broadcast window's live audio).
    bool autoplay_without_gesture = false;
    // The page's timers keep their rate while the window is hidden (the broadcast page's 250 ms cycle).
    bool timers_while_hidden = false;
    // Custom schemes of this window are served under a secure origin; the window shows local pages
    // (on WebKitGTK their media are carried by the shell's relay).
    bool secure_custom_scheme = false;
    // Called for every navigation of the top frame; false refuses it.
    std::function<bool(const std::string& url)> navigation_filter;
    // Called for every request of a new window, also a script's without a user gesture;
    // a new window is never created.
    std::function<void(const std::string& url)> new_window_handler;
    // Called on the main thread when the user or the window manager brings this window above
    // the program's other windows (a click on it, a focus).
    std::function<void()> brought_forward;
    // Called on a close request by the user or the system; true prevents the close.
    std::function<bool()> close_requested;
    // A transparent window's outline for its size, or none for the whole window.
    std::function<std::optional<WindowShape>(LogicalSize size)> shape;
};

// One window of the shell. Every operation may be called from any thread; the backend
// carries it to the main thread and waits there for its answer.
class Window {
public:
    virtual ~Window() = default;

    [[nodiscard]] virtual const std::string& label() const = 0;

    [[nodiscard]] virtual Result<PhysicalPosition> outer_position() = 0;
    // Nothing when the window lies on no monitor.
    [[nodiscard]] virtual Result<std::optional<Monitor>> current_monitor() = 0;
    [[nodiscard]] virtual Result<double> scale_factor() = 0;
    [[nodiscard]] virtual Result<bool> is_visible() = 0;
    [[nodiscard]] virtual Result<bool> is_minimized() = 0;

    [[nodiscard]] virtual Result<void> set_size(LogicalSize size) = 0;
    [[nodiscard]] virtual Result<void> set_position(LogicalPosition position) = 0;
    // Moves the window for a drag that its page began with the primary button. `asked` is where
    // the page reckons it goes; a backend that reads the pointer itself puts the point grabbed at
    // the press under the pointer instead (under the release point once the button is up).
    // Returns the place given.
    [[nodiscard]] virtual Result<LogicalPosition> move_for_drag(LogicalPosition asked) {
        if (auto r = set_position(asked); !r) return std::move(r).take_error();
        return asked;
    }
    [[nodiscard]] virtual Result<void> set_always_on_top(bool on) = 0;
    [[nodiscard]] virtual Result<void> show() = 0;
    [[nodiscard]] virtual Result<void> hide() = 0;
    [[nodiscard]] virtual Result<void> unminimize() = 0;
    [[nodiscard]] virtual Result<void> set_focus() = 0;
    [[nodiscard]] virtual Result<void> navigate(const std::string& url) = 0;
    // Removes the window without a close request.
    [[nodiscard]] virtual Result<void> destroy() = 0;

    // Puts the window at the top of the always-on-top band without activating, moving or
    // resizing it; failures are ignored.
    virtual void pin_topmost() = 0;

    // A Win32 window handle where the backend has one; none here.
    [[nodiscard]] virtual std::optional<std::uintptr_t> native_handle() const { return std::nullopt; }
};

// Answers one page call exactly once, from any thread.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(std::string json_text) = 0;
    virtual void reject(std::string text) = 0;
};

struct Invocation {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::string window_label;
    std::shared_ptr<Responder> responder;
};

// Returns false for a name it does not know; the shell then answers "Command … not found".
using CommandHandler = std::function<bool(Invocation&)>;

// A body the shell reads in pieces, off the main thread: `length` bytes of `stream`.
struct StreamBody {
    std::shared_ptr<std::istream> stream;
    std::uint64_t length = 0;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: `stream` when set (a file), else `body`.
    std::string body;
    std::optional<StreamBody> stream;
};

// Called for each request of the local scheme on a thread of the shell's own, never on the
// main thread, so that file-system work never holds up the windows.
// `range`: the request's Range header, empty when it has none.
using SchemeHandler =
    std::function<SchemeResponse(const std::string& window_label, const std::string& uri, const std::string& range)>;

inline constexpr const char* local_scheme = "tessaline-local";

class Shell {
public:
    virtual ~Shell() = default;

    [[nodiscard]] virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<Window>> build_window(WindowOptions options) = 0;

    // Events reach only pages that subscribed through the bridge.
    virtual Result<void> emit(std::string_view event, const std::string& payload_json) = 0;
    virtual Result<void> emit_to(std::string_view label, std::string_view event, const std::string& payload_json) = 0;

    // A standing answer: the bridge of window `label` answers the page's calls of `command`
    // itself with `answer_json`, without a round trip to native code, until a later call here
    // replaces it or withdraws it (nullopt). A call still reaches native code once `refresh` has
    // passed since the page's last one that did. A new document starts without any.
    // Main thread only: it takes effect in order with the events emitted before and after it.
    // A shell without the feature lets every call through, which is what a page must expect anyway.
    virtual void set_standing_answer(std::string_view /*label*/, std::string_view /*command*/,
                                     std::optional<std::string> /*answer_json*/, std::chrono::milliseconds /*refresh*/) {}

    // Posts a task to the main thread without waiting.
    virtual void run_on_main(std::function<void()> task) = 0;
    // Ends the event loop; the process exits with the code.
    virtual void exit(int code) = 0;
};

}  // namespace tessaline::shell
