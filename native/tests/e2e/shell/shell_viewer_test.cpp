// The real GTK/WebKit shell under a display: what a viewer-like window lets a page do.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "app_context.hpp"
#include "net/url.hpp"
#include "platform/linux/file_dialog_gtk.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/window_shape.hpp"

namespace tessaline {
namespace {

// Opens windows of the GTK shell on test pages and checks what those pages can load, play, open
// and navigate to. The shell tests answer the local scheme from a lambda that serves pages and
// collects their findings as JSON in the query of /report. A final report or event calls exit, and
// the assertions read the collected data, under the same mutex, once the main loop has returned.
// OtherSite is a loopback HTTP server standing for a foreign origin. The other tests exercise the
// file filter, the window shape and the file dialogs without a shell. Files are read whole, and
// one that cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An asset table where each lookup misses, so a viewer's content has to come from the local scheme
// or the loopback site.
class NoAssets final : public AssetLookup {
public:
    void setup() override {}
    std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
    void iterate(const Visitor&) const override {}
    std::vector<HashSource> csp_hashes(std::string_view) const override { return {}; }
};

// Runs a shell whose one window is `viewer` until a handler ends it or `seconds` pass; `shell_ptr`
// points at the shell meanwhile.
void run_with_viewer(shell::gtk::ShellHandlers handlers, shell::WindowOptions viewer, shell::gtk::GtkShell*& shell_ptr,
                     guint seconds) {
    // Replaces any setup handler the caller passed. The references stay valid because `viewer` and
    // `shell_ptr` outlive run(), and since the options are moved out, this handler can build the
    // window once.
    handlers.setup = [&]() -> Result<void> {
        auto built = shell_ptr->build_window(std::move(viewer));
        if (!built) return std::move(built).take_error();
        return success();
    };
    auto context = config::build_app_context(embedded_asset_table(), "https://service.test");
    context.assets = std::make_unique<NoAssets>();
    // Drops the configured windows, which leaves the viewer built in setup as the sole one.
    context.settings.windows.clear();
    shell::gtk::GtkShell shell(std::move(context), std::move(handlers));
    // The callbacks read the caller's variable, so it has to be filled after construction and
    // before run().
    shell_ptr = &shell;
    // Ends the loop when a page stays silent, so the caller's checks fail on missing reports and
    // the test does not hang.
    g_timeout_add_seconds(seconds, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    (void)shell.run();
    // The shell is destroyed when this function returns, so the pointer is cleared and not left
    // dangling.
    shell_ptr = nullptr;
}

// The new-window handler is what ends the run, so the page has to get both of its reports out
// before it calls window.open. The 30 second limit covers a page that does not get that far.
TEST(ShellViewer, FramesLoadTheTopFrameIsGuardedAndScriptsOpenWindows) {
    ASSERT_TRUE(shell::gtk::GtkShell::init_toolkit().ok());
    std::mutex mutex;
    std::vector<nlohmann::json> reports;
    std::vector<std::string> filtered;
    std::vector<std::string> opened;
    shell::gtk::GtkShell* shell_ptr = nullptr;

    shell::gtk::ShellHandlers handlers;
    handlers.local_scheme = [&](const std::string&, const std::string& uri, const std::string&) {
        auto url = net::parse_url(uri);
        if (url && url->path() == "/frames.html") {
            return shell::SchemeResponse{200, {{"content-type", "text/html"}}, read_text(TESSALINE_FRAMES_PAGE), std::nullopt};
        }
        if (url && url->path() == "/report" && url->query()) {
            std::lock_guard lock(mutex);
            // A malformed report is stored as a discarded value and does not throw through the
            // handler. The request then falls through to the 404 below, since its arrival is all
            // that counts.
            reports.push_back(nlohmann::json::parse(net::percent_decode(*url->query()), nullptr, false));
        }
        return shell::SchemeResponse{404, {{"content-type", "text/plain"}}, "Not found", std::nullopt};
    };
    shell::WindowOptions viewer;
    viewer.label = "viewer";
    viewer.url = shell::PageUrl::external("tessaline-local://localhost/frames.html");
    // The viewer's rule in short: its own scheme only.
    viewer.navigation_filter = [&](const std::string& url) {
        std::lock_guard lock(mutex);
        // Recorded before the verdict, so refused addresses are in the list as well.
        filtered.push_back(url);
        return url.rfind("tessaline-local:", 0) == 0;
    };
    viewer.new_window_handler = [&](const std::string& url) {
        std::lock_guard lock(mutex);
        opened.push_back(url);
        shell_ptr->exit(0);
    };
    run_with_viewer(std::move(handlers), std::move(viewer), shell_ptr, 30);

    std::lock_guard lock(mutex);
    ASSERT_GE(reports.size(), 2u) << "the page never reported";
    // The comparison is ordered: the page must list the three frames in exactly this sequence.
    EXPECT_EQ(reports[0]["frames"], nlohmann::json::parse(R"(["blob","data","srcdoc"])"));
    // A local item's page is a secure context.
    EXPECT_TRUE(reports[0]["secure"].get<bool>());
    // The top frame stayed: the blob: page never showed.
    EXPECT_EQ(reports[1], "stayed");
    for (const auto& r : reports) EXPECT_NE(r, "top-blob");
    // Rules out a pass by inaction: at least one blob: address must have reached the filter, which
    // refuses it because the prefix differs.
    bool judged_blob = false;
    for (const auto& url : filtered) judged_blob = judged_blob || url.rfind("blob:", 0) == 0;
    EXPECT_TRUE(judged_blob);
    // window.open without a gesture reached the new-window handler.
    EXPECT_EQ(opened, (std::vector<std::string>{"tessaline-local://localhost/opened.html"}));
}

// Finds a page by name in the folder that holds the frames page, so one configured path serves for
// all of them.
std::string page_file(const std::string& name) {
    return read_text(std::filesystem::path(TESSALINE_FRAMES_PAGE).parent_path().string() + "/" + name);
}

// A short WebM video, made once.
const std::string& film_bytes() {
    // The static initializer runs the encoder on first use and keeps the bytes for the rest of the
    // process. A failed command leaves the string empty, which callers must check before they open
    // a window that depends on the film.
    static const std::string bytes = [] {
        const std::string film = ::testing::TempDir() + "/shell-film.webm";
        // 60 buffers at 30 frames a second make a clip of two seconds.
        const std::string encode = "gst-launch-1.0 -q videotestsrc num-buffers=60 ! video/x-raw,width=160,height=120,framerate=30/1 "
                                   "! vp8enc deadline=1 ! webmmux ! filesink location=" + film;
        return std::system(encode.c_str()) == 0 ? read_text(film) : std::string();
    }();
    return bytes;
}

// Pages of another site on loopback: each path answers with a page file of the tests, and what
// is sent to /report (JSON in the query) is handed on.
class OtherSite {
public:
    // Port 0 lets the system choose a free port, which is then read back from the server's first
    // address for base(). If listening fails, the test is marked as failed and port_ stays 0. The
    // null path in the handler registration makes the one callback serve all paths.
    explicit OtherSite(std::function<void(nlohmann::json)> on_report) : on_report_(std::move(on_report)) {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(
            server_, nullptr,
            [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
                static_cast<OtherSite*>(data)->answer(message, path);
            },
            this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        // The list and the addresses in it both belong to the caller, so both are released here.
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~OtherSite() { g_object_unref(server_); }
    // The server holds `this` as callback data, so the object must keep its address. Declaring the
    // copy operations deleted also suppresses the implicit moves.
    OtherSite(const OtherSite&) = delete;
    OtherSite& operator=(const OtherSite&) = delete;

    // There is no trailing slash, so callers append paths that start with one.
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Every path asked for, in order (main thread).
    [[nodiscard]] const std::vector<std::string>& asked() const { return asked_; }

private:
    // The path is recorded before it is judged, so requests that end in 404 count in asked() too.
    // A report is passed on and then answered with 200 and an empty body.
    void answer(SoupServerMessage* message, const std::string& path) {
        asked_.push_back(path);
        std::string body;
        if (path == "/report") {
            // The query is null when the address has none; the empty text used instead parses to a
            // discarded value.
            const char* query = g_uri_get_query(soup_server_message_get_uri(message));
            on_report_(nlohmann::json::parse(net::percent_decode(query != nullptr ? query : ""), nullptr, false));
        } else if (path == "/frame.html") {
            body = page_file("remote_frame.html");
        } else if (path == "/remote.html") {
            body = page_file("remote.html");
        } else {
            soup_server_message_set_status(message, 404, nullptr);
            return;
        }
        soup_server_message_set_status(message, 200, nullptr);
        // The bytes are copied because `body` is a local that is gone once this function returns.
        soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
    }

    std::function<void(nlohmann::json)> on_report_;
    std::vector<std::string> asked_;
    SoupServer* server_ = nullptr;
    int port_ = 0;
};

// A frame of another site inside a local lesson claims the local origin and reopens its
// document: the media script never runs there, so no address it reads names the relay.
TEST(ShellViewer, NoPageOfAnotherSiteLearnsTheRelay) {
    ASSERT_TRUE(shell::gtk::GtkShell::init_toolkit().ok());
    ASSERT_FALSE(film_bytes().empty());
    std::mutex mutex;
    std::vector<nlohmann::json> reports;
    shell::gtk::GtkShell* shell_ptr = nullptr;
    // What the foreign site receives at /report is dropped here; the verdict comes from the local
    // page's report alone.
    OtherSite site([](nlohmann::json) {});
    shell::gtk::ShellHandlers handlers;
    handlers.local_scheme = [&](const std::string&, const std::string& uri, const std::string&) {
        auto url = net::parse_url(uri);
        // An address that does not parse leaves the path empty. That matches no branch below, so
        // `url` is dereferenced only when it holds a value.
        const std::string path = url ? url->path() : "";
        if (path == "/foreign.html") return shell::SchemeResponse{200, {{"content-type", "text/html"}}, page_file("foreign.html"), {}};
        if (path == "/clips/film.webm") return shell::SchemeResponse{200, {{"content-type", "video/webm"}}, film_bytes(), {}};
        if (path == "/report" && url->query()) {
            std::lock_guard lock(mutex);
            reports.push_back(nlohmann::json::parse(net::percent_decode(*url->query()), nullptr, false));
            shell_ptr->exit(0);
        }
        return shell::SchemeResponse{404, {{"content-type", "text/plain"}}, "Not found", {}};
    };
    shell::WindowOptions viewer;
    viewer.label = "viewer";
    // The foreign site's port is known only at run time, so the page learns the address from its
    // query.
    viewer.url = shell::PageUrl::external("tessaline-local://localhost/foreign.html?remote=" + site.base());
    viewer.secure_custom_scheme = true;
    // Navigation is left open on purpose: the filter must not be what keeps the foreign frame from
    // its attempts.
    viewer.navigation_filter = [](const std::string&) { return true; };
    run_with_viewer(std::move(handlers), std::move(viewer), shell_ptr, 40);

    std::lock_guard lock(mutex);
    ASSERT_EQ(reports.size(), 1u) << "the page never reported";
    const auto& r = reports[0];
    // The lesson's own video went through the relay.
    EXPECT_TRUE(r.value("relayed", false)) << r.dump();
    ASSERT_TRUE(r["frame"].is_array()) << r.dump();
    // Fewer than three entries would mean that some of the frame's attempts went unrecorded, and
    // the loop below would prove too little.
    ASSERT_GE(r["frame"].size(), 3u) << r.dump();
    for (const auto& seen : r["frame"]) {
        const auto text = seen.get<std::string>();
        if (text.starts_with("no inner frame")) continue;
        EXPECT_EQ(text, "tessaline-local://localhost/clips/film.webm") << r.dump();
    }
}

// A local lesson's link takes the viewer to another site, which is told the relay's address:
// from then on neither the local scheme nor the relay answers that window.
TEST(ShellViewer, AnotherSiteInTheViewerGetsNothingLocal) {
    ASSERT_TRUE(shell::gtk::GtkShell::init_toolkit().ok());
    ASSERT_FALSE(film_bytes().empty());
    // A 1 x 1 PNG.
    static const unsigned char png[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49,
        0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D,
        0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    std::mutex mutex;
    std::vector<nlohmann::json> reports;
    // Each path the local scheme was asked for, including those answered with 404.
    std::vector<std::string> asked;
    shell::gtk::GtkShell* shell_ptr = nullptr;
    // Both sites append to the same list, but only the local scheme's /report calls exit. The loop
    // thus goes on after the foreign page has reported, until a local page reports as well.
    OtherSite site([&](nlohmann::json report) {
        std::lock_guard lock(mutex);
        reports.push_back(std::move(report));
    });
    shell::gtk::ShellHandlers handlers;
    handlers.local_scheme = [&](const std::string&, const std::string& uri, const std::string&) {
        auto url = net::parse_url(uri);
        const std::string path = url ? url->path() : "";
        {
            // This lock has a scope of its own because the /report branch locks the same mutex
            // again, and a std::mutex must not be locked twice by one thread.
            std::lock_guard lock(mutex);
            asked.push_back(path);
        }
        if (path == "/start.html" || path == "/back.html") {
            // page_file adds its own slash, so the leading one is cut off: "/start.html" becomes
            // "start.html".
            return shell::SchemeResponse{200, {{"content-type", "text/html"}}, page_file(path.substr(1)), {}};
        }
        if (path == "/report" && url->query()) {
            std::lock_guard lock(mutex);
            reports.push_back(nlohmann::json::parse(net::percent_decode(*url->query()), nullptr, false));
            shell_ptr->exit(0);
        }
        if (path == "/clips/film.webm") return shell::SchemeResponse{200, {{"content-type", "video/webm"}}, film_bytes(), {}};
        if (path == "/framed.html") {
            // This page and the script below leave a trace if they are delivered: one posts a
            // message to its parent, the other appends to window.leaked.
            return shell::SchemeResponse{200, {{"content-type", "text/html"}}, "<script>parent.postMessage('framed.html', '*')</script>", {}};
        }
        if (path == "/data.js") {
            return shell::SchemeResponse{200, {{"content-type", "text/javascript"}}, "window.leaked.push('data.js');", {}};
        }
        if (path == "/photo.png") {
            // Built from both ends of the array, because the data contains zero bytes and a copy
            // made as a C string would stop at the first.
            return shell::SchemeResponse{200, {{"content-type", "image/png"}}, std::string(std::begin(png), std::end(png)), {}};
        }
        return shell::SchemeResponse{404, {{"content-type", "text/plain"}}, "Not found", {}};
    };
    shell::WindowOptions viewer;
    viewer.label = "viewer";
    viewer.url = shell::PageUrl::external("tessaline-local://localhost/start.html?remote=" + site.base());
    viewer.secure_custom_scheme = true;
    viewer.navigation_filter = [](const std::string&) { return true; };
    run_with_viewer(std::move(handlers), std::move(viewer), shell_ptr, 40);

    std::lock_guard lock(mutex);
    ASSERT_EQ(reports.size(), 2u) << "the other site's page and the local page after it did not both report";
    const auto& r = reports[0];
    // A precondition for the rest: unless the foreign page holds a relay address, its failure to
    // use one shows nothing.
    ASSERT_TRUE(r.value("relay", std::string()).starts_with("http://127.0.0.1:")) << r.dump();
    // Back at a local page, its video plays through the relay under a new secret.
    EXPECT_GT(reports[1].value("back", 0.0), 0.0) << reports[1].dump();
    const auto again = reports[1].value("relay", std::string());
    EXPECT_TRUE(again.starts_with("http://127.0.0.1:")) << reports[1].dump();
    // The address from the first visit must not come back, or the foreign page would still know
    // the current one.
    EXPECT_NE(again, r.value("relay", std::string()));
    EXPECT_EQ(r["leaked"], nlohmann::json::array()) << r.dump();
    // The defaults are the failing values, here and in the next two checks: true where false is
    // expected, -1 where 0 is, and empty text where an address is. A key missing from the report
    // therefore cannot pass.
    EXPECT_FALSE(r.value("relayed", true)) << r.dump();
    EXPECT_EQ(r.value("picture", -1), 0) << r.dump();
    EXPECT_EQ(r.value("local", std::string()), "tessaline-local://localhost/clips/film.webm") << r.dump();
    // Checks the handler's side as well: requests for these two paths must not have reached it,
    // whatever the page itself noticed.
    for (const auto& path : asked) {
        EXPECT_NE(path, "/data.js");
        EXPECT_NE(path, "/photo.png");
    }
}

// One page of the program's own, that tries to take its window to another site.
class MovingPage final : public AssetLookup {
public:
    explicit MovingPage(std::string remote) : remote_(std::move(remote)) {}
    void setup() override {}
    // The page tries three ways out: a script navigation at 100 ms, a link click at 400 ms and a
    // data: page at 700 ms. At 2500 ms it reports "stayed", which a page that had been replaced
    // could not do. The data: page would report "data" if it loaded, since %22data%22 decodes to
    // that JSON string.
    std::optional<std::string> get(std::string_view path) const override {
        if (path != "/moving.html") return std::nullopt;
        return "<!doctype html><meta charset=utf-8><body><a id=away href='" + remote_ + "/remote.html'>away</a><script>"
               "const report = (what) => { new Image().src = 'tessaline-local://localhost/report?' + "
               "encodeURIComponent(JSON.stringify(what)); };"
               "setTimeout(() => { location.href = '" + remote_ + "/remote.html'; }, 100);"
               "setTimeout(() => { document.getElementById('away').click(); }, 400);"
               "setTimeout(() => { location.assign('data:text/html,<img src=\"tessaline-local://localhost/report?%22data%22\">'); }, 700);"
               "setTimeout(() => report('stayed'), 2500);</script>";
    }
    void iterate(const Visitor&) const override {}
    std::vector<HashSource> csp_hashes(std::string_view) const override { return {}; }

private:
    std::string remote_;
};

// The windows of the program's own pages ("main", "timer", "broadcast") stay on them whatever
// their page's script does.
TEST(ShellViewer, OwnPagesStayOnOwnPages) {
    ASSERT_TRUE(shell::gtk::GtkShell::init_toolkit().ok());
    std::mutex mutex;
    // Reports are grouped by window label, so the size of the map is the number of windows heard
    // from, not the number of reports.
    std::map<std::string, std::vector<nlohmann::json>> reports;
    shell::gtk::GtkShell* shell_ptr = nullptr;
    OtherSite site([](nlohmann::json) {});
    shell::gtk::ShellHandlers handlers;
    handlers.local_scheme = [&](const std::string& label, const std::string& uri, const std::string&) {
        auto url = net::parse_url(uri);
        if (url && url->path() == "/report" && url->query()) {
            std::lock_guard lock(mutex);
            reports[label].push_back(nlohmann::json::parse(net::percent_decode(*url->query()), nullptr, false));
            // Waits for three different labels; a second report from one window does not end the
            // run early.
            if (reports.size() == 3) shell_ptr->exit(0);
        }
        return shell::SchemeResponse{404, {{"content-type", "text/plain"}}, "Not found", {}};
    };
    // Builds two of the three windows. The third, "main", comes from the settings below.
    handlers.setup = [&]() -> Result<void> {
        for (const char* label : {"timer", "broadcast"}) {
            shell::WindowOptions options;
            options.label = label;
            options.url = shell::PageUrl::app_page("moving.html");
            if (auto built = shell_ptr->build_window(std::move(options)); !built) return std::move(built).take_error();
        }
        return success();
    };
    auto context = config::build_app_context(embedded_asset_table(), "https://service.test");
    context.assets = std::make_unique<MovingPage>(site.base());
    // The page depends on this policy: its script is inline, and its report is an image request to
    // the local scheme.
    context.settings.content_security_policy = "default-src 'self'; script-src 'unsafe-inline'; img-src tessaline-local: data:";
    // Keeps the first configured window and points it at the moving page. The assertions expect it
    // to be labelled "main".
    context.settings.windows.resize(1);
    context.settings.windows[0].url = "moving.html";
    context.settings.windows[0].visible = true;
    shell::gtk::GtkShell shell(std::move(context), std::move(handlers));
    shell_ptr = &shell;
    g_timeout_add_seconds(40, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    (void)shell.run();
    shell_ptr = nullptr;

    std::lock_guard lock(mutex);
    for (const char* label : {"main", "timer", "broadcast"}) {
        // The list must hold exactly one "stayed". A window that stayed silent gives an empty
        // list, and one that reached the data: page has a different entry; both fail with the
        // label shown.
        EXPECT_EQ(reports[label], std::vector<nlohmann::json>{"stayed"}) << label;
    }
    // The refusal has to come before any request leaves, so the foreign site must have seen none
    // at all.
    EXPECT_EQ(site.asked(), std::vector<std::string>{});
}

// WebKitGTK plays media only from http(s), file, blob and data addresses: a local page's video
// plays through the shell's loopback relay, however the page puts it in place.
TEST(ShellViewer, LocalPagesMediaPlays) {
    ASSERT_TRUE(shell::gtk::GtkShell::init_toolkit().ok());
    const std::string clips = ::testing::TempDir() + "/media-clips";
    std::filesystem::create_directories(clips);
    const std::string film = clips + "/film.webm";
    // 150 frames at 30 a second make five seconds of video.
    const std::string encode = "gst-launch-1.0 -q videotestsrc num-buffers=150 ! video/x-raw,width=160,height=120,framerate=30/1 "
                               "! vp8enc deadline=1 ! webmmux ! filesink location=" + film;
    ASSERT_EQ(std::system(encode.c_str()), 0);
    const std::string tone = clips + "/tone.ogg";
    const std::string encode_tone = "gst-launch-1.0 -q audiotestsrc num-buffers=40 ! vorbisenc ! oggmux ! filesink location=" + tone;
    ASSERT_EQ(std::system(encode_tone.c_str()), 0);

    std::mutex mutex;
    std::vector<nlohmann::json> reports;
    // One window label per clip request, those for the tone included.
    std::vector<std::string> film_labels;
    shell::gtk::GtkShell* shell_ptr = nullptr;
    shell::gtk::ShellHandlers handlers;
    handlers.local_scheme = [&](const std::string& label, const std::string& uri, const std::string&) {
        auto url = net::parse_url(uri);
        const std::string path = url ? url->path() : "";
        const std::string pages = std::filesystem::path(TESSALINE_FRAMES_PAGE).parent_path().string();
        if (path == "/media.html" || path == "/media_frame.html") {
            // `path` still has its leading slash, which joins it to the folder.
            return shell::SchemeResponse{200, {{"content-type", "text/html"}}, read_text(pages + path), std::nullopt};
        }
        if (path == "/clips/film.webm" || path == "/clips/tone.ogg") {
            std::lock_guard lock(mutex);
            film_labels.push_back(label);
            const bool video = path.ends_with(".webm");
            return shell::SchemeResponse{200, {{"content-type", video ? "video/webm" : "audio/ogg"}},
                                         read_text(video ? film : tone), std::nullopt};
        }
        if (path == "/report" && url->query()) {
            std::lock_guard lock(mutex);
            reports.push_back(nlohmann::json::parse(net::percent_decode(*url->query()), nullptr, false));
            shell_ptr->exit(0);
        }
        return shell::SchemeResponse{404, {{"content-type", "text/plain"}}, "Not found", std::nullopt};
    };
    shell::WindowOptions viewer;
    viewer.label = "viewer";
    viewer.url = shell::PageUrl::external("tessaline-local://localhost/media.html");
    viewer.secure_custom_scheme = true;
    viewer.navigation_filter = [](const std::string& url) { return url.rfind("tessaline-local:", 0) == 0; };
    run_with_viewer(std::move(handlers), std::move(viewer), shell_ptr, 40);

    std::lock_guard lock(mutex);
    ASSERT_EQ(reports.size(), 1u) << "the page never reported";
    const auto& r = reports[0];
    // One entry for each way the page puts a video in place. The object check comes first because
    // reading a number out of a missing entry would throw. A time above zero shows that playback
    // moved on, not merely that the file loaded.
    for (const char* name : {"parsed", "sourced", "made", "detached", "attributed", "shadowed"}) {
        ASSERT_TRUE(r[name].is_object()) << name << ": " << r.dump();
        EXPECT_GT(r[name]["time"].get<double>(), 0.0) << name << ": " << r.dump();
        EXPECT_TRUE(r[name]["error"].is_null()) << name << ": " << r.dump();
    }
    for (const char* frame : {"frame", "srcdoc"}) EXPECT_GT(r["frames"].value(frame, 0.0), 0.0) << frame << ": " << r.dump();
    // These two need only a duration above zero or the like in their metadata entry, not progress
    // in playback.
    for (const char* loaded : {"sound", "preloaded"}) EXPECT_GT(r["metadata"].value(loaded, 0.0), 0.0) << loaded << ": " << r.dump();
    EXPECT_TRUE(r["relayed"].get<bool>());
    // The page must read back the address under the local scheme, although the bytes came through
    // the relay.
    for (const auto& address : r["addresses"]) EXPECT_EQ(address, "tessaline-local://localhost/clips/film.webm");
    // A page of another scheme keeps the engine's own functions.
    EXPECT_TRUE(r["frames"].value("native", false)) << r.dump();
    // Without this check, an empty list would let the loop below pass without comparing anything.
    ASSERT_FALSE(film_labels.empty());
    for (const auto& label : film_labels) EXPECT_EQ(label, "viewer");
}

TEST(ShellViewer, FileDialogFilterTakesTheAcceptedSpellings) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkFileFilter* filter = platform::new_html_filter();
    // A new filter has a floating reference. Sinking it makes this test the owner, and the unref
    // at the end gives it back.
    g_object_ref_sink(filter);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "网页");
    struct Case {
        const char* name;
        bool shown;
    };
    // The extension counts in all lower or all upper case, while a mixed one such as "d.Html" is
    // refused. The case of the rest of the name does not matter.
    for (const Case c : {Case{"Lesson.HTM", true}, Case{"a.html", true}, Case{"b.HTML", true}, Case{"c.htm", true},
                         Case{"d.Html", false}, Case{"e.txt", false}}) {
        GtkFileFilterInfo info{};
        // Tells GTK which fields of the struct are filled in; the others stay zero.
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = c.name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.shown) << c.name;
    }
    g_object_unref(filter);
}

// A pixel is named by its top left corner, so its centre lies half a unit further on. For the
// circle, (67, 37) has its centre 30.5 to the right of the middle and is inside the radius of 31,
// while (68, 37) is 31.5 away and outside.
struct ShapePixel {
    int x;
    int y;
    bool inside;
};

// A pixel belongs to the shape when its centre lies inside the outline: the bubble's circle of
// radius 31 about (37, 37), the panel's corners of radius 10.
TEST(ShellShape, RegionHoldsThePixelsWhoseCentresLieInside) {
    using shell::WindowShape;
    using Kind = WindowShape::Kind;
    // In the panel's top left corner the arc is centred on (10, 10). Pixel (3, 3) has its centre
    // at (3.5, 3.5), about 9.2 away and so inside the radius of 10. Pixel (1, 1) is about 12.0
    // away and falls outside.
    const struct {
        WindowShape shape;
        int width;
        int height;
        std::vector<ShapePixel> pixels;
    } cases[] = {
        {{Kind::ellipse, 6, 6, 62, 62, 0}, 74, 74,
         {{37, 37, true}, {6, 37, true}, {5, 37, false}, {67, 37, true}, {68, 37, false}, {37, 6, true},
          {37, 5, false}, {0, 0, false}, {10, 10, false}, {73, 73, false}}},
        {{Kind::rounded_rectangle, 0, 0, 342, 520, 10}, 342, 520,
         {{171, 0, true}, {0, 260, true}, {341, 260, true}, {3, 3, true}, {1, 1, false}, {0, 0, false},
          {341, 0, false}, {341, 519, false}, {0, 519, false}, {10, 0, true}, {338, 516, true}}},
    };
    for (const auto& c : cases) {
        // The region belongs to the caller and is destroyed at the end of each round.
        cairo_region_t* region = shell::gtk::shape_region(c.shape, c.width, c.height);
        for (const auto& p : c.pixels) {
            EXPECT_EQ(cairo_region_contains_point(region, p.x, p.y) != 0, p.inside)
                << c.width << "x" << c.height << " at " << p.x << "," << p.y;
        }
        cairo_region_destroy(region);
    }
}

// The file dialogs shown now, in the order they appeared.
std::vector<GtkWidget*> shown_file_dialogs(const std::vector<GtkWidget*>& known) {
    // Dialogs already known come first and keep their order, and new ones are appended. Passing
    // the previous result back in thus keeps the oldest visible dialog at index 0, whatever order
    // GTK lists its windows in.
    std::vector<GtkWidget*> shown;
    for (GtkWidget* w : known) {
        if (gtk_widget_get_visible(w)) shown.push_back(w);
    }
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) &&
            std::find(shown.begin(), shown.end(), w) == shown.end()) {
            shown.push_back(w);
        }
    }
    // Frees the list alone; the widgets in it are not owned here.
    g_list_free(toplevels);
    return shown;
}

// Two dialogs left open (two "add" presses): closing the first answers the first at once,
// while the second stays open.
TEST(ShellViewer, EachFileDialogAnswersWhenItCloses) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    using Answer = Result<std::optional<std::string>>;
    platform::GtkFileDialog dialog;
    // The pick runs on a thread of its own, which leaves this one free to run the GTK loop that
    // the dialogs need.
    std::future<Answer> first = std::async(std::launch::async, [&dialog] { return dialog.pick_html_file("main"); });
    std::future<Answer> second;
    std::vector<GtkWidget*> dialogs;
    bool first_answered_alone = false;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    // The steps run strictly in this order. The second pick starts once the first dialog is
    // visible, which settles which future belongs to which dialog.
    enum class Step { first_open, second_open, first_closed, second_closed } step = Step::first_open;

    // Checked from a timer, since a dialog that runs a loop of its own would hold a plain pump.
    struct Context {
        // A lambda with captures cannot serve as a C callback, so the timer gets a plain function
        // and reaches this one through its data pointer.
        std::function<bool()> tick;
    } context{[&]() -> bool {
        const auto ready = [](std::future<Answer>& f) {
            // valid() is tested first because `second` is empty until the first dialog has opened,
            // and waiting on an empty future is undefined.
            return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        const bool late = std::chrono::steady_clock::now() - start > std::chrono::seconds(20);
        dialogs = shown_file_dialogs(dialogs);
        switch (step) {
        case Step::first_open:
            if (dialogs.size() == 1) {
                second = std::async(std::launch::async, [&dialog] { return dialog.pick_html_file("main"); });
                step = Step::second_open;
            }
            break;
        case Step::second_open:
            if (dialogs.size() == 2) {
                gtk_dialog_response(GTK_DIALOG(dialogs[0]), GTK_RESPONSE_CANCEL);
                step = Step::first_closed;
            }
            break;
        case Step::first_closed:
            if (ready(first)) {
                // Sampled before the line below closes the second dialog; after that, a ready
                // second answer would say nothing about the first one having come alone.
                first_answered_alone = !ready(second);
                for (GtkWidget* w : shown_file_dialogs(dialogs)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
                step = Step::second_closed;
            } else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(8)) {
                // Unwind whatever holds the first answer back, so the test ends.
                for (GtkWidget* w : shown_file_dialogs(dialogs)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
            }
            break;
        case Step::second_closed:
            // Both answers must be in before the loop stops, since a pick still under way needs it
            // to finish.
            if (ready(first) && ready(second)) done = true;
            break;
        }
        if (late) {
            // After 20 seconds in total, whatever is still open is cancelled and the loop ends, so
            // a stuck dialog shows up as a failed check.
            for (GtkWidget* w : shown_file_dialogs(dialogs)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
            done = true;
        }
        return !done;
    }};
    // Runs every 20 ms. The tick that sets `done` also removes the timer, so nothing refers to
    // `context` after the loop.
    g_timeout_add(
        20, [](gpointer data) -> gboolean { return static_cast<Context*>(data)->tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
        &context);
    while (!done) g_main_context_iteration(nullptr, TRUE);

    EXPECT_TRUE(first_answered_alone);
    ASSERT_TRUE(first.valid() && first.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    // get() may be called once per future, so the result is kept for the two checks.
    const auto first_answer = first.get();
    ASSERT_TRUE(first_answer.ok());
    // Cancelling counts as success without a path, not as an error.
    EXPECT_FALSE(first_answer.value().has_value());
    ASSERT_TRUE(second.valid() && second.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    EXPECT_TRUE(second.get().ok());
}

}  // namespace
}  // namespace tessaline
