/*
 * Covers local HTML lessons from the file dialog to the viewer that shows them. add_local checks
 * the chosen path, brings it to its final form and saves it under the current code; open_item
 * makes it the viewer's source, and serve_local_scheme then serves that file and its neighbours.
 * LocalItems signs in and prepares the dialog, and LocalScheme adds a lesson folder that is
 * already open in the viewer. Requests are judged by window first and then by path, so that
 * nothing outside the lesson's folder and no hidden file is served.
 */
#include "app/local_items.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/viewer.hpp"
#include "base/native_path.hpp"
#include "base/utf8.hpp"
#include "support/fakes.hpp"
#include "support/paths.hpp"
#include "window_labels.hpp"

namespace tessaline {
namespace {

using test::AppFixture;
using test::await_on;


// Each test starts signed in with the code "C", because both adding and removing are refused
// otherwise.
class LocalItems : public ::testing::Test {
protected:
    AppFixture f;
    test::Sandbox files;
    void SetUp() override {
        auto hold = f.app.shared.lock();
        hold->authenticated = true;
        hold->store.codeId = "C";
    }
    std::filesystem::path file(const std::string& name, const std::string& content = "<p>x</p>") {
        // The name is converted as UTF-8 explicitly; on Windows a path built from a plain narrow
        // string would be read in the system's code page.
        const auto path = files.path() / path_from_utf8(name);
        std::filesystem::create_directories(path.parent_path());
        test::write_file(path, content);
        return path;
    }
    // No value stands for a dialog that was cancelled, which is different from a dialog that
    // answers with an empty text.
    void choose(std::optional<std::string> path) {
        std::lock_guard lock(f.dialog.mutex);
        f.dialog.answer = std::move(path);
    }
    // The dialog answers with the path as UTF-8 text.
    void choose_file(const std::filesystem::path& path) { choose(path_to_utf8_lossy(path)); }
    // add_local runs as a task on the runtime; this waits for its end, so the tests can look at
    // the result at once.
    Result<FrontState> add() { return await_on(f.runtime, add_local(f.app)); }
    // Returns a copy, so the lock is released before the caller compares anything or calls code
    // that locks again.
    std::vector<LocalItem> items() { return f.app.shared.lock()->store.localByCode["C"]; }
    // The answer with a streamed body read into `body`.
    shell::SchemeResponse get(const std::string& path, const std::string& window = std::string(viewer_label)) {
        // The window defaults to the viewer, the one that is allowed to ask. A served file comes
        // as a stream with an empty body, while refusals carry their text in the body; reading the
        // stream here lets one comparison serve both.
        auto r = serve_local_scheme(f.app, window, "tessaline-local://localhost" + path);
        if (r.stream) {
            EXPECT_TRUE(r.body.empty());
            r.body.assign(std::istreambuf_iterator<char>(*r.stream->stream), std::istreambuf_iterator<char>());
            EXPECT_EQ(r.body.size(), r.stream->length) << path;
        }
        return r;
    }
};

TEST_F(LocalItems, AddsWithStemTitleAndCanonicalPath) {
    // The detour through "sub/.." must be gone from the stored path, since duplicates are found by
    // comparing that final form.
    choose_file(file("sub/../Lesson One.HTM"));
    auto state = add();
    ASSERT_TRUE(state.ok()) << state.error();
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].title, "Lesson One");
    EXPECT_EQ(items()[0].path, test::final_path_form(files.path() / "Lesson One.HTM"));
    EXPECT_EQ(items()[0].id.size(), 36u);
    EXPECT_EQ(state->local.size(), 1u);
    // The item is already in the file on disk when the answer arrives, not only in memory.
    EXPECT_EQ(f.saved_store().localByCode["C"].size(), 1u);

    // The same file through another form of its path adds nothing.
    if (!test::make_symlink(files.path(), files.path() / "link")) return;  // none under Wine
    choose_file(files.path() / "link" / "Lesson One.HTM");
    ASSERT_TRUE(add().ok());
    EXPECT_EQ(items().size(), 1u);
}

TEST_F(LocalItems, Refusals) {
    std::filesystem::create_directories(files.path() / "folder.html");
    struct Case {
        std::string chosen;
        const char* error;
    };
    // The ending is not compared without regard to case: "Lesson One.HTM" is accepted above, but
    // the mixed "lesson.Html" is refused. The folder has a valid ending and fails because it is no
    // regular file. An empty answer has its own text.
    std::vector<Case> cases = {
        {path_to_utf8_lossy(file("lesson.Html")), "请选择 HTML 文件"},
        {path_to_utf8_lossy(file("notes.txt")), "请选择 HTML 文件"},
        {path_to_utf8_lossy(files.path() / "folder.html"), "请选择 HTML 文件"},
        {"", "请选择本地 HTML 文件"},
    };
#ifndef _WIN32
    // File names are bytes here: a path that is not UTF-8 could never be saved.
    cases.push_back({file("\xFF\xFElesson.html"), "文件路径含有无法识别的字符，请重命名后再添加"});
    // The literal is split because a hexadecimal escape takes every hex digit that follows, and
    // the f of "folder" would become part of it.
    cases.push_back({file("\xC0" "folder/lesson.htm"), "文件路径含有无法识别的字符，请重命名后再添加"});
#endif
    for (const auto& c : cases) {
        choose(c.chosen);
        EXPECT_EQ(add().error(), c.error) << c.chosen;
    }
    // A path that does not exist has to fail as well, but its text is not fixed here.
    choose_file(files.path() / "missing.html");
    EXPECT_FALSE(add().ok());
    EXPECT_TRUE(items().empty());
    // Nothing refused entered the state: the store still saves.
    EXPECT_TRUE(save_store(*f.app.shared.lock()).ok());
}

TEST_F(LocalItems, CancelledDialogChangesNothing) {
    choose(std::nullopt);
    ASSERT_TRUE(add().ok());
    EXPECT_TRUE(items().empty());
    // Cancelling counts as success, and without a change the pages are sent nothing.
    EXPECT_EQ(f.state_events(), 0);
}

TEST_F(LocalItems, ChineseNamesWorkFromTheDialogToTheViewer) {
    const auto entry = file("课件/第一课.html", "<h1>第一课</h1>");
    file("课件/图 一.png", "png");
    choose_file(entry);
    auto state = add();
    ASSERT_TRUE(state.ok()) << state.error();
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].title, "第一课");
    // The member holds the whole path in its final form, not only the last name.
    EXPECT_EQ(state->local[0].filename, path_to_utf8_lossy(test::final_path_form(entry)));
    EXPECT_NE(test::read_file(f.store_path()).find("课件"), std::string::npos);
    // What the next start reads back names the same file.
    const auto reloaded = f.saved_store().localByCode["C"];
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(reloaded[0].path));

    ASSERT_TRUE(open_item(f.app, items()[0].id, false).ok());
    EXPECT_EQ(f.app.shared.lock()->viewerSource, path_to_utf8_lossy(test::final_path_form(entry)));
    EXPECT_EQ(get("/").body, "<h1>第一课</h1>");
    // The request is percent-encoded UTF-8: the first three bytes are 图, %20 is the space and the
    // last three are 一. The picture is found because it lies next to the entry file.
    EXPECT_EQ(get("/%E5%9B%BE%20%E4%B8%80.png").body, "png");
}

TEST_F(LocalItems, LimitOf24IsCheckedBeforeTheDialog) {
    {
        auto hold = f.app.shared.lock();
        // The entries are put in directly and their paths do not exist; adding does not look at
        // the items already in the list. With 23 of them the next one is the 24th and still fits.
        for (int i = 0; i < 23; ++i) {
            hold->store.localByCode["C"].push_back(LocalItem{std::to_string(i), "t", "/x/" + std::to_string(i)});
        }
    }
    choose_file(file("twenty-four.html"));
    ASSERT_TRUE(add().ok());
    EXPECT_EQ(items().size(), 24u);
    const int dialogs = f.dialog.opened;
    choose_file(file("twenty-five.html"));
    EXPECT_EQ(add().error(), "最多添加 24 个本地 HTML");
    // The dialog count is unchanged, so nobody picks a file only to be told afterwards that the
    // list is full.
    EXPECT_EQ(f.dialog.opened, dialogs);
}

TEST_F(LocalItems, LongStemIsCutTo60Characters) {
    EXPECT_EQ(local_item_title(std::string(80, 'a') + ".html"), std::string(60, 'a'));
    // When the stem gives no usable text, the title falls back to a fixed one, so an item is never
    // without a title.
    EXPECT_EQ(local_item_title(test::not_unicode_path(".html")), "本地网页");
    std::string chinese;
    for (int i = 0; i < 70; ++i) chinese += "课";
    // The limit counts characters: 70 of them are 210 bytes here, and a cut after 60 bytes would
    // leave only 20.
    EXPECT_EQ(utf8::count(local_item_title(path_from_utf8("/x/" + chinese + ".htm"))), 60u);
}

TEST_F(LocalItems, SignedOutAndPoisoned) {
    f.app.shared.lock()->authenticated = false;
    EXPECT_EQ(add().error(), "请先激活");
    // The sign-in check comes before the search for the id, so an unknown id gives this error too.
    // With a poisoned state the failed lock comes before both.
    EXPECT_EQ(remove_local(f.app, "x").error(), "请先激活");
    f.poison();
    EXPECT_EQ(add().error(), "应用状态不可用");
    EXPECT_EQ(remove_local(f.app, "x").error(), "应用状态不可用");
}

TEST_F(LocalItems, RemoveClosesTheViewerOnlyForItsItem) {
    {
        auto hold = f.app.shared.lock();
        hold->store.localByCode["C"] = {LocalItem{"a", "A", file("a.html")}, LocalItem{"b", "B", file("b.html")}};
    }
    // The viewer shows "a". Removing "b" must leave it open, while removing "a" must close it,
    // because its source is no longer in the list.
    ASSERT_TRUE(open_item(f.app, "a", false).ok());
    ASSERT_TRUE(remove_local(f.app, "b").ok());
    EXPECT_NE(f.shell.window(viewer_label), nullptr);
    ASSERT_TRUE(remove_local(f.app, "a").ok());
    EXPECT_EQ(f.shell.window(viewer_label), nullptr);
    EXPECT_TRUE(items().empty());
    // An id not in the list is no error and still saves and emits.
    const int events = f.state_events();
    ASSERT_TRUE(remove_local(f.app, "zzz").ok());
    EXPECT_GT(f.state_events(), events);
}

class LocalScheme : public LocalItems {
protected:
    void SetUp() override {
        // The base fixture has to run first: it signs in and selects the code "C", under which the
        // lesson is listed below.
        LocalItems::SetUp();
        entry_ = file("lesson/index.html", "<h1>entry</h1>");
        file("lesson/img/a b.png", "png-bytes");
        file("lesson/app.js", "js");
        file("lesson/data.unknownext", "?");
        file("lesson/photo.png", "png");
        // Bytes a text-mode read would change: CR LF pairs become LF, and 0x1A ends the file.
        file("lesson/notes.txt", std::string("one\r\ntwo\x1a three\r\n"));
        // The length is given because the bytes include a zero, where a string made from the bare
        // literal would end. There are 13: four at the start, three line-end bytes, 0x1A, a line
        // feed, the zero and "end".
        file("lesson/clip.webm", std::string("\x1a\x45\xdf\xa3\r\n\r\x1a\n\0end", 13));
        // Hidden files of the folder's tree, as a lesson saved in a home folder has them.
        file("lesson/.ssh/id_ed25519", "private key");
        file("lesson/.env", "TOKEN=1");
        file("lesson/img/.thumbs.png", "hidden");
        file("secret.txt", "outside");
        file("outside/secret.txt", "outside");
        f.app.shared.lock()->store.localByCode["C"] = {LocalItem{"l", "L", entry_}};
        // Opening the item sets the viewer's source, and its folder becomes the root for the
        // requests in these tests.
        ASSERT_TRUE(open_item(f.app, "l", false).ok());
    }
    std::filesystem::path entry_;
};

TEST_F(LocalScheme, Answers) {
    struct Case {
        std::string path;
        int status;
        std::string body;
        std::string type;
    };
    // The path is percent-decoded before it is judged, so %2e%2e is treated as "..", ..%2F as
    // "../" and %2Essh as ".ssh". The query is ignored, and "/" means the entry file. Absolute
    // paths, drive letters, zero bytes, bytes that are not UTF-8 and folders all get the same 404
    // as a missing file, so a page cannot tell from the answer what exists elsewhere. An unknown
    // ending is served as application/octet-stream.
    const Case cases[] = {
        {"/", 200, "<h1>entry</h1>", "text/html"},
        {"/?v=2", 200, "<h1>entry</h1>", "text/html"},
        {"/img/a%20b.png", 200, "png-bytes", "image/png"},
        {"/app.js", 200, "js", "text/javascript"},
        {"/data.unknownext", 200, "?", "application/octet-stream"},
        {"/%2e%2e/secret.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"/..%2Fsecret.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"/%2F" + path_to_utf8_lossy(files.path()).substr(1) + "/secret.txt", 404, "Not found",
         "text/plain; charset=utf-8"},
        {"/D:/x.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"/%FF", 404, "Not found", "text/plain; charset=utf-8"},
        {"/photo.png%00.html", 404, "Not found", "text/plain; charset=utf-8"},
        {"/photo.png%00", 404, "Not found", "text/plain; charset=utf-8"},
        {"/img", 404, "Not found", "text/plain; charset=utf-8"},
        {"/missing.html", 404, "Not found", "text/plain; charset=utf-8"},
        {"/notes.txt", 200, std::string("one\r\ntwo\x1a three\r\n"), "text/plain"},
        {"/clip.webm", 200, std::string("\x1a\x45\xdf\xa3\r\n\r\x1a\n\0end", 13), "video/webm"},
        // A name that starts with "." anywhere in the path is never served.
        {"/.ssh/id_ed25519", 404, "Not found", "text/plain; charset=utf-8"},
        {"/%2Essh/id_ed25519", 404, "Not found", "text/plain; charset=utf-8"},
        {"/.env", 404, "Not found", "text/plain; charset=utf-8"},
        {"/img/.thumbs.png", 404, "Not found", "text/plain; charset=utf-8"},
        {"/img/%2ethumbs.png", 404, "Not found", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        // Stops here if the count is wrong, since the next lines index the headers. Refusals carry
        // the same three as served files; nosniff keeps the browser to the given content type.
        ASSERT_EQ(r.headers.size(), 3u);
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", c.type})) << c.path;
        EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
        EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
    }
}

TEST_F(LocalScheme, FilesAreStreamedNotReadWhole) {
    // A sparse file: as large as a lesson's video, but no disk space.
    std::filesystem::resize_file(file("lesson/film.webm", "x"), std::uintmax_t{1} << 30);
    // Called directly and not through get, which would read the whole 1 GiB into a string.
    const auto r = serve_local_scheme(f.app, std::string(viewer_label), "tessaline-local://localhost/film.webm");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    ASSERT_TRUE(r.stream.has_value());
    EXPECT_EQ(r.stream->length, std::uint64_t{1} << 30);
    char first = 0;
    // One byte is enough to show that the stream is open and stands at the start of the file.
    ASSERT_TRUE(r.stream->stream->get(first));
    EXPECT_EQ(first, 'x');
    EXPECT_EQ(r.headers[0].second, "video/webm");
}

TEST_F(LocalScheme, OneByteRangeIsAnsweredAlone) {
    file("lesson/digits.txt", "0123456789");
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string content_range;  // empty: no such header
    };
    // For ten bytes, "7-" runs to the last index 9, "-2" means the last two, 8 to 9, and an end of
    // 99 is cut to 9. Several ranges, a start at or beyond the length, a start after the end and
    // an unknown unit are ignored: the answer is then the whole file with 200, not an error.
    const Case cases[] = {
        {"bytes=0-1", 206, "01", "bytes 0-1/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=8-99", 206, "89", "bytes 8-9/10"},
        {"bytes=0-1,4-5", 200, "0123456789", ""},
        {"bytes=10-", 200, "0123456789", ""},
        {"bytes=5-2", 200, "0123456789", ""},
        {"lines=0-1", 200, "0123456789", ""},
        {"", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        auto r = serve_local_scheme(f.app, std::string(viewer_label), "tessaline-local://localhost/digits.txt", c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        ASSERT_TRUE(r.stream.has_value()) << c.range;
        // Exactly `length` bytes are read and not the rest of the stream, because for a range the
        // length says where the answer ends.
        std::string body(r.stream->length, '\0');
        r.stream->stream->read(body.data(), static_cast<std::streamsize>(body.size()));
        EXPECT_EQ(body, c.body) << c.range;
        using Header = std::pair<std::string, std::string>;
        // Content-Range comes as a fourth header, after the three fixed ones, and only with a 206.
        const Header got = r.headers.size() == 4 ? r.headers[3] : Header{};
        const Header expected = c.content_range.empty() ? Header{} : Header{"Content-Range", c.content_range};
        EXPECT_EQ(got, expected) << c.range;
    }
}

TEST_F(LocalScheme, OtherWindowsClosedViewerAndPoisonedState) {
    // A request without a window label is refused like one from a window that is not the viewer.
    for (const std::string_view window : {main_label, timer_label, broadcast_label, std::string_view{}}) {
        const auto r = get("/", std::string(window));
        EXPECT_EQ(r.status, 403) << window;
        EXPECT_EQ(r.body, "Forbidden");
    }
    // Links are tested only where the system lets the test create them. The name in the request is
    // harmless in both cases, so the refusal has to come from where the link leads.
    if (test::make_symlink(files.path() / "secret.txt", files.path() / "lesson" / "link.txt")) {
        EXPECT_EQ(get("/link.txt").status, 404);  // a link that leads out of the folder
    }
    if (test::make_symlink(files.path() / "lesson" / ".ssh" / "id_ed25519", files.path() / "lesson" / "key.txt")) {
        EXPECT_EQ(get("/key.txt").status, 404);  // a link to a hidden file of the folder
    }
    close_viewer(f.app);
    // Without an open viewer there is no folder to serve from, so even the viewer's label gets a
    // 404. Only a state that cannot be locked gives a 500.
    EXPECT_EQ(get("/").status, 404);
    f.poison();
    const auto r = get("/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "State error");
}

// A junction on Windows (a symbolic link elsewhere) inside the folder that leads out of it.
TEST_F(LocalScheme, AFolderLinkOutOfTheFolderIsNotFollowed) {
    if (!test::make_folder_link(files.path() / "outside", files.path() / "lesson" / "link")) {
        GTEST_SKIP() << "this system makes no folder links";
    }
    // Shows that the link itself works; otherwise the 404 below could come from a broken link and
    // prove nothing.
    ASSERT_EQ(test::read_file(files.path() / "lesson" / "link" / "secret.txt"), "outside");
    const auto r = get("/link/secret.txt");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found");
}

// Someone who may write to the lesson's folder swaps a file for a link to one they may not read,
// again and again, while the viewer asks for it: not one byte of the other file is served.
TEST_F(LocalScheme, AFileSwappedForALinkIsNeverReadThroughIt) {
    const auto clip = file("lesson/swapped.txt", "public");
    const auto link = files.path() / "lesson" / "swapped.link";
    // "public" contains no capital S, so a single S in an answer proves that bytes of the other
    // file got through.
    const auto secret = file("teacher-only.txt", std::string(4096, 'S'));
    if (!test::make_symlink(secret, link) || !test::exchange_names(clip, link)) {
        GTEST_SKIP() << "this system cannot swap a file for a link in one step";
    }
    int served = 0;
    int refused = 0;
    int leaked = 0;
    {
        // The swapping goes on for the whole block, so a request can meet the file, the link or
        // the change between a check and the opening.
        test::SwapLoop swaps(clip, link);
        // A few hundred rounds, and on until each of the two has been met often.
        for (int round = 0; round < 20000 && (round < 400 || served < 100 || refused < 100); ++round) {
            auto r = serve_local_scheme(f.app, std::string(viewer_label), "tessaline-local://localhost/swapped.txt");
            // A refusal is a correct answer here, since the name may be the link at that moment;
            // it is only counted.
            if (r.status != 200 || !r.stream) {
                ++refused;
                continue;
            }
            ++served;
            const std::string body(std::istreambuf_iterator<char>(*r.stream->stream), std::istreambuf_iterator<char>());
            if (body.find('S') != std::string::npos) ++leaked;
        }
    }
    EXPECT_EQ(leaked, 0) << "of " << served << " answers";
    // Without one served answer the leak count of zero would say nothing.
    EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace tessaline
