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
#include <mutex>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "net/url.hpp"
#include "platform/linux/file_dialog_gtk.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace tessaline {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    handlers.setup = [&]() -> Result<void> {
        auto built = shell_ptr->build_window(std::move(viewer));
        if (!built) return std::move(built).take_error();
        return success();
    };
    auto context = config::build_app_context(embedded_asset_table(), "https://service.test");
    context.assets = std::make_unique<NoAssets>();
    context.settings.windows.clear();
    shell::gtk::GtkShell shell(std::move(context), std::move(handlers));
    shell_ptr = &shell;
    g_timeout_add_seconds(seconds, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    (void)shell.run();
    shell_ptr = nullptr;
}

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
    EXPECT_EQ(reports[0]["frames"], nlohmann::json::parse(R"(["blob","data","srcdoc"])"));
    // A local item's page is a secure context.
    EXPECT_TRUE(reports[0]["secure"].get<bool>());
    // The top frame stayed: the blob: page never showed.
    EXPECT_EQ(reports[1], "stayed");
    for (const auto& r : reports) EXPECT_NE(r, "top-blob");
    bool judged_blob = false;
    for (const auto& url : filtered) judged_blob = judged_blob || url.rfind("blob:", 0) == 0;
    EXPECT_TRUE(judged_blob);
    // window.open without a gesture reached the new-window handler.
    EXPECT_EQ(opened, (std::vector<std::string>{"tessaline-local://localhost/opened.html"}));
}

// WebKitGTK plays media only from http(s), file, blob and data addresses: a local page's video
// plays through the shell's loopback relay, however the page puts it in place.
TEST(ShellViewer, LocalPagesMediaPlays) {
    ASSERT_TRUE(shell::gtk::GtkShell::init_toolkit().ok());
    const std::string clips = ::testing::TempDir() + "/media-clips";
    std::filesystem::create_directories(clips);
    const std::string film = clips + "/film.webm";
    const std::string encode = "gst-launch-1.0 -q videotestsrc num-buffers=150 ! video/x-raw,width=160,height=120,framerate=30/1 "
                               "! vp8enc deadline=1 ! webmmux ! filesink location=" + film;
    ASSERT_EQ(std::system(encode.c_str()), 0);
    const std::string tone = clips + "/tone.ogg";
    const std::string encode_tone = "gst-launch-1.0 -q audiotestsrc num-buffers=40 ! vorbisenc ! oggmux ! filesink location=" + tone;
    ASSERT_EQ(std::system(encode_tone.c_str()), 0);

    std::mutex mutex;
    std::vector<nlohmann::json> reports;
    std::vector<std::string> film_labels;
    shell::gtk::GtkShell* shell_ptr = nullptr;
    shell::gtk::ShellHandlers handlers;
    handlers.local_scheme = [&](const std::string& label, const std::string& uri, const std::string&) {
        auto url = net::parse_url(uri);
        const std::string path = url ? url->path() : "";
        const std::string pages = std::filesystem::path(TESSALINE_FRAMES_PAGE).parent_path().string();
        if (path == "/media.html" || path == "/media_frame.html") {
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
    for (const char* name : {"parsed", "sourced", "made", "detached", "attributed", "shadowed"}) {
        ASSERT_TRUE(r[name].is_object()) << name << ": " << r.dump();
        EXPECT_GT(r[name]["time"].get<double>(), 0.0) << name << ": " << r.dump();
        EXPECT_TRUE(r[name]["error"].is_null()) << name << ": " << r.dump();
    }
    for (const char* frame : {"frame", "srcdoc"}) EXPECT_GT(r["frames"].value(frame, 0.0), 0.0) << frame << ": " << r.dump();
    for (const char* loaded : {"sound", "preloaded"}) EXPECT_GT(r["metadata"].value(loaded, 0.0), 0.0) << loaded << ": " << r.dump();
    EXPECT_TRUE(r["relayed"].get<bool>());
    for (const auto& address : r["addresses"]) EXPECT_EQ(address, "tessaline-local://localhost/clips/film.webm");
    // A page of another scheme keeps the engine's own functions.
    EXPECT_TRUE(r["frames"].value("native", false)) << r.dump();
    ASSERT_FALSE(film_labels.empty());
    for (const auto& label : film_labels) EXPECT_EQ(label, "viewer");
}

TEST(ShellViewer, FileDialogFilterTakesTheAcceptedSpellings) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkFileFilter* filter = platform::new_html_filter();
    g_object_ref_sink(filter);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "网页");
    struct Case {
        const char* name;
        bool shown;
    };
    for (const Case c : {Case{"Lesson.HTM", true}, Case{"a.html", true}, Case{"b.HTML", true}, Case{"c.htm", true},
                         Case{"d.Html", false}, Case{"e.txt", false}}) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = c.name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.shown) << c.name;
    }
    g_object_unref(filter);
}

// The file dialogs shown now, in the order they appeared.
std::vector<GtkWidget*> shown_file_dialogs(const std::vector<GtkWidget*>& known) {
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
    g_list_free(toplevels);
    return shown;
}

// Two dialogs left open (two "add" presses): closing the first answers the first at once,
// while the second stays open.
TEST(ShellViewer, EachFileDialogAnswersWhenItCloses) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    using Answer = Result<std::optional<std::string>>;
    platform::GtkFileDialog dialog;
    std::future<Answer> first = std::async(std::launch::async, [&dialog] { return dialog.pick_html_file(); });
    std::future<Answer> second;
    std::vector<GtkWidget*> dialogs;
    bool first_answered_alone = false;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    enum class Step { first_open, second_open, first_closed, second_closed } step = Step::first_open;

    // Checked from a timer, since a dialog that runs a loop of its own would hold a plain pump.
    struct Context {
        std::function<bool()> tick;
    } context{[&]() -> bool {
        const auto ready = [](std::future<Answer>& f) {
            return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        const bool late = std::chrono::steady_clock::now() - start > std::chrono::seconds(20);
        dialogs = shown_file_dialogs(dialogs);
        switch (step) {
        case Step::first_open:
            if (dialogs.size() == 1) {
                second = std::async(std::launch::async, [&dialog] { return dialog.pick_html_file(); });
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
                first_answered_alone = !ready(second);
                for (GtkWidget* w : shown_file_dialogs(dialogs)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
                step = Step::second_closed;
            } else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(8)) {
                // Unwind whatever holds the first answer back, so the test ends.
                for (GtkWidget* w : shown_file_dialogs(dialogs)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
            }
            break;
        case Step::second_closed:
            if (ready(first) && ready(second)) done = true;
            break;
        }
        if (late) {
            for (GtkWidget* w : shown_file_dialogs(dialogs)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
            done = true;
        }
        return !done;
    }};
    g_timeout_add(
        20, [](gpointer data) -> gboolean { return static_cast<Context*>(data)->tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
        &context);
    while (!done) g_main_context_iteration(nullptr, TRUE);

    EXPECT_TRUE(first_answered_alone);
    ASSERT_TRUE(first.valid() && first.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    const auto first_answer = first.get();
    ASSERT_TRUE(first_answer.ok());
    EXPECT_FALSE(first_answer.value().has_value());
    ASSERT_TRUE(second.valid() && second.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    EXPECT_TRUE(second.get().ok());
}

}  // namespace
}  // namespace tessaline
