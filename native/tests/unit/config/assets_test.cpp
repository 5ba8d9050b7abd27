#include "asset_build.hpp"
#include "assets.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// The page folder the table was generated from, read here on its own.
std::map<std::string, std::string> page_folder_files() {
    std::map<std::string, std::string> files;
    const fs::path root = TESSALINE_PAGE_DIR;
    if (!fs::is_directory(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files["/" + entry.path().lexically_relative(root).generic_string()] = test::read_file(entry.path());
        }
    }
    return files;
}

std::string base64(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t chunk = (static_cast<std::uint32_t>(data[i]) << 16) |
                                    (i + 1 < size ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                                    (i + 2 < size ? data[i + 2] : 0);
        out += alphabet[(chunk >> 18) & 63];
        out += alphabet[(chunk >> 12) & 63];
        out += i + 1 < size ? alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[chunk & 63] : '=';
    }
    return out;
}

std::string expected_hash_source(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::vector<std::string> texts(const std::vector<HashSource>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.emplace_back(s.text);
    return out;
}

AssetBytes as_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

class EmbeddedTable : public ::testing::Test {
protected:
    std::map<std::string, std::string> files_ = page_folder_files();
    EmbeddedAssets assets_{embedded_asset_table()};
};

TEST_F(EmbeddedTable, EveryPageFileIsFoundWithItsExactBytes) {
    EXPECT_EQ(assets_.table().assets.size(), files_.size());
    for (const auto& [path, bytes] : files_) {
        const auto got = assets_.get(path);
        ASSERT_TRUE(got.has_value()) << path;
        EXPECT_EQ(*got, bytes) << path;
    }
}

TEST_F(EmbeddedTable, IterateGivesEveryEntryOnceWithItsStoredStream) {
    std::set<std::string> seen;
    assets_.iterate([&](std::string_view path, AssetBytes stored) {
        EXPECT_TRUE(seen.emplace(path).second) << path;
        const auto file = files_.find(std::string(path));
        ASSERT_NE(file, files_.end()) << path;
        const auto plain = decompress_asset(stored);
        ASSERT_TRUE(plain.has_value()) << path;
        EXPECT_EQ(*plain, file->second) << path;
    });
    EXPECT_EQ(seen.size(), files_.size());
}

TEST_F(EmbeddedTable, OtherSpellingsOfAPathAreNotFound) {
    for (const char* path : {"index.html", "/INDEX.HTML", "/Index.html", "/other/index.html", "//index.html",
                             "/index.html/", "/index.htm", "/index.html ", "", "/"}) {
        EXPECT_FALSE(assets_.get(path).has_value()) << '"' << path << '"';
    }
}

TEST_F(EmbeddedTable, ScriptHashesAreSha256OfEachPlainScript) {
    std::vector<std::string> expected;
    for (const auto& [path, bytes] : files_) {
        if (path.ends_with(".js")) expected.push_back(expected_hash_source(bytes));
    }
    std::vector<std::string> actual;
    for (const auto& source : assets_.table().script_hashes) {
        EXPECT_EQ(source.kind, HashKind::script);
        EXPECT_EQ(source.text.size(), 53u) << source.text;
        actual.emplace_back(source.text);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
}

TEST_F(EmbeddedTable, EveryHtmlFileHasAnEntryInPageHashes) {
    std::size_t pages = 0;
    for (const auto& [path, bytes] : files_) {
        if (!path.ends_with(".html")) continue;
        ++pages;
        EXPECT_NE(assets_.table().page_hashes.find(path), nullptr) << path;
    }
    EXPECT_EQ(assets_.table().page_hashes.size(), pages);
}

TEST_F(EmbeddedTable, PagesWithoutInlineScriptsGetExactlyTheScriptHashes) {
    const auto& table = assets_.table();
    const std::vector<HashSource> scripts(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(texts(assets_.csp_hashes("/timer.html")), texts(scripts));
    EXPECT_EQ(texts(assets_.csp_hashes("/no-such-page.html")), texts(scripts));
    EXPECT_EQ(texts(assets_.csp_hashes("/renderer.js")), texts(scripts));
}

TEST(AssetTableLookup, PageHashesAddThePagesOwnInlineScripts) {
    static constexpr HashSource shared[] = {{HashKind::script, "'sha256-shared'"}};
    static constexpr HashSource own[] = {{HashKind::script, "'sha256-own'"}};
    const std::vector<std::string> keys{"/a.html", "/b.html"};
    auto layout = asset_build::build_phf(keys, 5);
    ASSERT_TRUE(layout.ok());
    std::vector<PhfEntry<std::span<const HashSource>>> entries;
    for (std::size_t i : layout->order) {
        entries.push_back({keys[i], i == 0 ? std::span<const HashSource>(own) : std::span<const HashSource>()});
    }
    EmbeddedAssets assets(AssetTable{.assets = {},
                                     .script_hashes = shared,
                                     .page_hashes = {layout->key, layout->displacements, entries}});
    EXPECT_EQ(texts(assets.csp_hashes("/a.html")), (std::vector<std::string>{"'sha256-shared'", "'sha256-own'"}));
    EXPECT_EQ(texts(assets.csp_hashes("/b.html")), (std::vector<std::string>{"'sha256-shared'"}));
    EXPECT_EQ(texts(assets.csp_hashes("/c.html")), (std::vector<std::string>{"'sha256-shared'"}));
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(AssetDecompression, RoundTripsThroughTheCompressor) {
    const std::string repeated(200000, 'a');
    for (const std::string& plain : {std::string(), std::string("<!doctype html>"), random_bytes(50000, 1), repeated}) {
        auto stored = asset_build::brotli_compress(plain);
        ASSERT_TRUE(stored.ok()) << stored.error();
        const auto back = decompress_asset(as_bytes(*stored));
        ASSERT_TRUE(back.has_value()) << plain.size() << " bytes";
        EXPECT_EQ(*back, plain);
    }
}

TEST(AssetDecompression, DamagedStreamsGiveNothing) {
    const std::string plain = random_bytes(20000, 2) + std::string(20000, 'x');
    auto stored = asset_build::brotli_compress(plain);
    ASSERT_TRUE(stored.ok());
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {.name = "empty", .bytes = ""},
        {.name = "truncated", .bytes = stored->substr(0, stored->size() - 1)},
        {.name = "cut in half", .bytes = stored->substr(0, stored->size() / 2)},
        {.name = "trailing bytes", .bytes = *stored + "x"},
        {.name = "not brotli", .bytes = std::string(64, '\xff')},
    };
    for (const auto& c : cases) EXPECT_FALSE(decompress_asset(as_bytes(c.bytes)).has_value()) << c.name;
}

TEST(AssetTableLookup, AnEntryThatDoesNotDecompressIsNotFound) {
    const std::string good_plain = "body { color: teal; }";
    const std::string good = *asset_build::brotli_compress(good_plain);
    const std::string bad(16, '\xff');
    const std::vector<std::string> keys{"/good.css", "/bad.css"};
    auto layout = asset_build::build_phf(keys, 9);
    ASSERT_TRUE(layout.ok());
    std::vector<PhfEntry<AssetBytes>> entries;
    for (std::size_t i : layout->order) entries.push_back({keys[i], as_bytes(i == 0 ? good : bad)});
    EmbeddedAssets assets(AssetTable{.assets = {layout->key, layout->displacements, entries},
                                     .script_hashes = {},
                                     .page_hashes = {}});
    EXPECT_EQ(assets.get("/good.css"), good_plain);
    EXPECT_FALSE(assets.get("/bad.css").has_value());
}

TEST(AssetGenerator, HashSourceIsQuotedBase64OfSha256) {
    EXPECT_EQ(asset_build::hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(asset_build::hash_source("let x = 1;"), "'sha256-qtc3jf64UXA5J6U02kfQ0Cvn9Uz4wXUaN3NNUVgR2v4='");
}

TEST(AssetGenerator, FindsInlineScriptsOnly) {
    struct Case {
        const char* html;
        std::vector<std::string_view> scripts;
    };
    const Case cases[] = {
        {.html = R"(<script src="renderer.js" defer></script>)", .scripts = {}},
        {.html = R"(<script SRC=a.js></script><script>let a = 1;</script>)", .scripts = {"let a = 1;"}},
        {.html = "<SCRIPT type=\"module\">\n  go();\n</SCRIPT >", .scripts = {"\n  go();\n"}},
        {.html = R"(<script data-src="x.js">y()</script>)", .scripts = {"y()"}},
        {.html = R"(<script title='a>b' defer>q()</script>)", .scripts = {"q()"}},
        {.html = R"(<!-- <script>old()</script> --><script>now()</script>)", .scripts = {"now()"}},
        {.html = R"(<scripts>no</scripts><noscript>no</noscript>)", .scripts = {}},
        {.html = R"(<script></script>)", .scripts = {""}},
        {.html = R"(<script>a()</script><p></p><script>b()</script>)", .scripts = {"a()", "b()"}},
        {.html = R"(<script>open())", .scripts = {"open()"}},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_build::inline_scripts(c.html), c.scripts) << c.html;
}

TEST(AssetGenerator, TableOfAFolderHoldsItsFiles) {
    test::Sandbox sandbox;
    fs::create_directories(sandbox.path() / "sub");
    test::write_file(sandbox.path() / "index.html", "<script>x</script>");
    test::write_file(sandbox.path() / "sub" / "a b.js", "1");
    auto files = asset_build::read_page_folder(sandbox.path());
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].path, "/index.html");
    EXPECT_EQ((*files)[1].path, "/sub/a b.js");
    EXPECT_EQ((*files)[1].bytes, "1");
    EXPECT_FALSE(asset_build::read_page_folder(sandbox.path() / "missing").ok());
}

TEST(AssetGenerator, StringLiteralsKeepEveryByte) {
    EXPECT_EQ(asset_build::cpp_string_literal("/a\"b\\c\n?1\xe6"), R"("/a\"b\\c\012\0771\346")");
}

}  // namespace
}  // namespace tessaline
