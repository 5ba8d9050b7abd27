#include "app/local_items.hpp"

#include <gtest/gtest.h>

#include "app/viewer.hpp"
#include "base/utf8.hpp"
#include "support/fakes.hpp"

namespace tessaline {
namespace {

using test::AppFixture;
using test::await_on;

class LocalItems : public ::testing::Test {
protected:
    AppFixture f;
    test::Sandbox files;
    void SetUp() override {
        auto hold = f.app.shared.lock();
        hold->authenticated = true;
        hold->store.codeId = "C";
    }
    std::string file(const std::string& name, const std::string& content = "<p>x</p>") {
        const auto path = files.path() / name;
        std::filesystem::create_directories(path.parent_path());
        test::write_file(path, content);
        return path;
    }
    void choose(std::optional<std::string> path) {
        std::lock_guard lock(f.dialog.mutex);
        f.dialog.answer = std::move(path);
    }
    Result<FrontState> add() { return await_on(f.runtime, add_local(f.app)); }
    std::vector<LocalItem> items() { return f.app.shared.lock()->store.localByCode["C"]; }
};

TEST_F(LocalItems, AddsWithStemTitleAndCanonicalPath) {
    choose(file("sub/../Lesson One.HTM"));
    auto state = add();
    ASSERT_TRUE(state.ok()) << state.error();
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].title, "Lesson One");
    EXPECT_EQ(items()[0].path, std::filesystem::canonical(files.path() / "Lesson One.HTM"));
    EXPECT_EQ(items()[0].id.size(), 36u);
    EXPECT_EQ(state->local.size(), 1u);
    EXPECT_EQ(f.saved_store().localByCode["C"].size(), 1u);

    // The same file through another form of its path adds nothing.
    std::filesystem::create_symlink(files.path(), files.path() / "link");
    choose((files.path() / "link" / "Lesson One.HTM").native());
    ASSERT_TRUE(add().ok());
    EXPECT_EQ(items().size(), 1u);
}

TEST_F(LocalItems, Refusals) {
    std::filesystem::create_directories(files.path() / "folder.html");
    struct Case {
        std::string chosen;
        const char* error;
    };
    const Case cases[] = {
        {file("lesson.Html"), "请选择 HTML 文件"},
        {file("notes.txt"), "请选择 HTML 文件"},
        {(files.path() / "folder.html").native(), "请选择 HTML 文件"},
        {"", "请选择本地 HTML 文件"},
        // File names are bytes here: a path that is not UTF-8 could never be saved.
        {file("\xFF\xFElesson.html"), "文件路径含有无法识别的字符，请重命名后再添加"},
        {file("\xC0" "folder/lesson.htm"), "文件路径含有无法识别的字符，请重命名后再添加"},
    };
    for (const auto& c : cases) {
        choose(c.chosen);
        EXPECT_EQ(add().error(), c.error) << c.chosen;
    }
    choose((files.path() / "missing.html").native());
    EXPECT_FALSE(add().ok());
    EXPECT_TRUE(items().empty());
    // Nothing refused entered the state: the store still saves.
    EXPECT_TRUE(save_store(*f.app.shared.lock()).ok());
}

TEST_F(LocalItems, CancelledDialogChangesNothing) {
    choose(std::nullopt);
    ASSERT_TRUE(add().ok());
    EXPECT_TRUE(items().empty());
    EXPECT_EQ(f.state_events(), 0);
}

TEST_F(LocalItems, LimitOf24IsCheckedBeforeTheDialog) {
    {
        auto hold = f.app.shared.lock();
        for (int i = 0; i < 23; ++i) {
            hold->store.localByCode["C"].push_back(LocalItem{std::to_string(i), "t", "/x/" + std::to_string(i)});
        }
    }
    choose(file("twenty-four.html"));
    ASSERT_TRUE(add().ok());
    EXPECT_EQ(items().size(), 24u);
    const int dialogs = f.dialog.opened;
    choose(file("twenty-five.html"));
    EXPECT_EQ(add().error(), "最多添加 24 个本地 HTML");
    EXPECT_EQ(f.dialog.opened, dialogs);
}

TEST_F(LocalItems, LongStemIsCutTo60Characters) {
    EXPECT_EQ(local_item_title(std::string(80, 'a') + ".html"), std::string(60, 'a'));
    EXPECT_EQ(local_item_title(std::string("/x/\xFF\xFE.html")), "本地网页");
    std::string chinese;
    for (int i = 0; i < 70; ++i) chinese += "课";
    EXPECT_EQ(utf8::count(local_item_title("/x/" + chinese + ".htm")), 60u);
}

TEST_F(LocalItems, SignedOutAndPoisoned) {
    f.app.shared.lock()->authenticated = false;
    EXPECT_EQ(add().error(), "请先激活");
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
    ASSERT_TRUE(open_item(f.app, "a", false).ok());
    ASSERT_TRUE(remove_local(f.app, "b").ok());
    EXPECT_NE(f.shell.window("viewer"), nullptr);
    ASSERT_TRUE(remove_local(f.app, "a").ok());
    EXPECT_EQ(f.shell.window("viewer"), nullptr);
    EXPECT_TRUE(items().empty());
    // An id not in the list is no error and still saves and emits.
    const int events = f.state_events();
    ASSERT_TRUE(remove_local(f.app, "zzz").ok());
    EXPECT_GT(f.state_events(), events);
}

class LocalScheme : public LocalItems {
protected:
    void SetUp() override {
        LocalItems::SetUp();
        entry_ = file("lesson/index.html", "<h1>entry</h1>");
        file("lesson/img/a b.png", "png-bytes");
        file("lesson/app.js", "js");
        file("lesson/data.unknownext", "?");
        file("lesson/photo.png", "png");
        file("secret.txt", "outside");
        f.app.shared.lock()->store.localByCode["C"] = {LocalItem{"l", "L", entry_}};
        ASSERT_TRUE(open_item(f.app, "l", false).ok());
    }
    // The answer with a streamed body read into `body`.
    shell::SchemeResponse get(const std::string& path, const std::string& window = "viewer") {
        auto r = serve_local_scheme(f.app, window, "tessaline-local://localhost" + path);
        if (r.stream) {
            EXPECT_TRUE(r.body.empty());
            r.body.assign(std::istreambuf_iterator<char>(*r.stream->stream), std::istreambuf_iterator<char>());
            EXPECT_EQ(r.body.size(), r.stream->length) << path;
        }
        return r;
    }
    std::string entry_;
};

TEST_F(LocalScheme, Answers) {
    struct Case {
        std::string path;
        int status;
        std::string body;
        std::string type;
    };
    const Case cases[] = {
        {"/", 200, "<h1>entry</h1>", "text/html"},
        {"/?v=2", 200, "<h1>entry</h1>", "text/html"},
        {"/img/a%20b.png", 200, "png-bytes", "image/png"},
        {"/app.js", 200, "js", "text/javascript"},
        {"/data.unknownext", 200, "?", "application/octet-stream"},
        {"/%2e%2e/secret.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"/..%2Fsecret.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"/%2F" + files.path().native().substr(1) + "/secret.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"/D:/x.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"/%FF", 404, "Not found", "text/plain; charset=utf-8"},
        {"/photo.png%00.html", 404, "Not found", "text/plain; charset=utf-8"},
        {"/photo.png%00", 404, "Not found", "text/plain; charset=utf-8"},
        {"/img", 404, "Not found", "text/plain; charset=utf-8"},
        {"/missing.html", 404, "Not found", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        ASSERT_EQ(r.headers.size(), 3u);
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", c.type})) << c.path;
        EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
        EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
    }
}

TEST_F(LocalScheme, FilesAreStreamedNotReadWhole) {
    // A sparse file: as large as a lesson's video, but no disk space.
    std::filesystem::resize_file(file("lesson/film.webm", "x"), std::uintmax_t{1} << 30);
    const auto r = serve_local_scheme(f.app, "viewer", "tessaline-local://localhost/film.webm");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    ASSERT_TRUE(r.stream.has_value());
    EXPECT_EQ(r.stream->length, std::uint64_t{1} << 30);
    char first = 0;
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
        auto r = serve_local_scheme(f.app, "viewer", "tessaline-local://localhost/digits.txt", c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        ASSERT_TRUE(r.stream.has_value()) << c.range;
        std::string body(r.stream->length, '\0');
        r.stream->stream->read(body.data(), static_cast<std::streamsize>(body.size()));
        EXPECT_EQ(body, c.body) << c.range;
        using Header = std::pair<std::string, std::string>;
        const Header got = r.headers.size() == 4 ? r.headers[3] : Header{};
        const Header expected = c.content_range.empty() ? Header{} : Header{"Content-Range", c.content_range};
        EXPECT_EQ(got, expected) << c.range;
    }
}

TEST_F(LocalScheme, OtherWindowsClosedViewerAndPoisonedState) {
    for (const char* window : {"main", "timer", "broadcast", ""}) {
        const auto r = get("/", window);
        EXPECT_EQ(r.status, 403) << window;
        EXPECT_EQ(r.body, "Forbidden");
    }
    std::filesystem::create_symlink(files.path() / "secret.txt", files.path() / "lesson" / "link.txt");
    EXPECT_EQ(get("/link.txt").status, 404);  // a link that leads out of the folder
    close_viewer(f.app);
    EXPECT_EQ(get("/").status, 404);
    f.poison();
    const auto r = get("/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "State error");
}

}  // namespace
}  // namespace tessaline
