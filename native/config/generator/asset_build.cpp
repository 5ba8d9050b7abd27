/*
 * Turns a folder of page files into C++ source that defines embedded_asset_table. read_page_folder
 * collects the files in sorted order, and asset_table_source compresses each one, hashes the
 * scripts and lays out two perfect-hash maps, one for all files and one for HTML pages. The
 * layouts come from build_phf, and the arrays are written in the entry order it returns. Failures
 * travel back as Result errors, so no partial source is returned.
 */
#include "asset_build.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>

namespace tessaline::asset_build {

namespace {

constexpr int brotli_window_bits = 22;
constexpr int brotli_quality = BROTLI_MAX_QUALITY;
// Fixed, so that the same set of files yields the same layout, and the same generated text, from
// one build to the next.
constexpr std::uint64_t table_seed = 0x74657373616c696eULL;

// The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7f
// may have.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The prefix must already be lowercase, since only the text is folded. The position must not
// exceed the text size, or the unsigned subtraction would wrap.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) return false;
    }
    return true;
}

// Spelled out instead of using std::isspace, which depends on the locale and also accepts the
// vertical tab.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// After "<script" or "</script": the tag name must end here for the match to count.
bool ends_tag_name(std::string_view text, std::size_t at) {
    // Keeps "<scripts>" from passing for a script tag. The end of the text counts as an end of the
    // name.
    return at >= text.size() || is_html_space(text[at]) || text[at] == '>' || text[at] == '/';
}

struct ScriptTag {
    std::size_t content_start = 0;
    bool has_src = false;
};

// Reads the attributes of a script start tag from `at` (just after its name) to its '>'.
ScriptTag read_script_tag(std::string_view html, std::size_t at) {
    ScriptTag tag;
    std::size_t i = at;
    while (i < html.size()) {
        while (i < html.size() && (is_html_space(html[i]) || html[i] == '/')) ++i;
        if (i >= html.size()) break;
        if (html[i] == '>') {
            // Only a '>' outside an attribute value reaches this point, so one inside quotes does
            // not end the tag.
            tag.content_start = i + 1;
            return tag;
        }
        const std::size_t name_start = i;
        ++i;  // a name may begin with '='
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
        std::string name(html.substr(name_start, i - name_start));
        std::transform(name.begin(), name.end(), name.begin(), lower);
        // The name alone decides; a src attribute without a value counts too.
        if (name == "src") tag.has_src = true;

        // Looks ahead for '=' with a second index. If there is none, i stays put and the next word
        // is read as a new attribute.
        std::size_t j = i;
        while (j < html.size() && is_html_space(html[j])) ++j;
        if (j < html.size() && html[j] == '=') {
            ++j;
            while (j < html.size() && is_html_space(html[j])) ++j;
            if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
                const std::size_t close = html.find(html[j], j + 1);
                // A quote that is never closed swallows the rest of the text, which then ends the
                // outer loop.
                j = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (j < html.size() && !is_html_space(html[j]) && html[j] != '>') ++j;
            }
            i = j;
        }
    }
    // The tag was never closed, so its content is empty and starts at the end of the text.
    tag.content_start = html.size();
    return tag;
}

// Returns the position of the '<' that opens the closing tag, or the end of the text when the
// script is never closed. A longer name such as "</scripts>" is passed over.
std::size_t find_script_end(std::string_view html, std::size_t from) {
    for (std::size_t at = html.find('<', from); at != std::string_view::npos; at = html.find('<', at + 1)) {
        if (starts_with_nocase(html, at, "</script") && ends_tag_name(html, at + 8)) return at;
    }
    return html.size();
}

// A small deterministic generator: the seed alone fixes the whole sequence of keys that build_phf
// tries.
struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

// Places every bucket, largest first, at the first displacement pair that sends all of its keys
// to free entries. Nothing when some bucket fits nowhere under this key.
std::optional<PhfLayout> try_layout(std::span<const std::string> keys, std::uint64_t key, std::size_t pair_count) {
    const std::size_t n = keys.size();
    std::vector<PhfHashes> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(pair_count);
    for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = phf_hashes(key, keys[i]);
        // Keys sharing g modulo pair_count share a bucket, and so one displacement pair.
        buckets[hashes[i].g % pair_count].push_back(i);
    }
    std::vector<std::size_t> bucket_order(pair_count);
    std::iota(bucket_order.begin(), bucket_order.end(), std::size_t{0});
    // Large buckets go first, while many entries are still free, because all of their keys must
    // fit under a single pair. The stable sort keeps equal sizes in index order, so the outcome is
    // repeatable.
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    PhfLayout layout;
    layout.key = key;
    layout.displacements.assign(pair_count, PhfDisplacement{});
    std::vector<std::optional<std::size_t>> placed(n);
    // try_mark[e] == attempt: entry e is taken by the pair being tried, without clearing per try.
    std::vector<std::uint64_t> try_mark(n, 0);
    // Raised before each try, so the initial zeros in try_mark never count as taken.
    std::uint64_t attempt = 0;
    std::vector<std::size_t> slots;

    for (std::size_t b : bucket_order) {
        const auto& bucket = buckets[b];
        // Sizes only fall from here on, so the first empty bucket means that the remaining ones
        // are empty too. They keep their default displacement.
        if (bucket.empty()) break;
        bool fitted = false;
        for (std::uint32_t d1 = 0; d1 < n && !fitted; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !fitted; ++d2) {
                ++attempt;
                slots.clear();
                bool ok = true;
                for (std::size_t k : bucket) {
                    const std::size_t slot = phf_index(hashes[k], PhfDisplacement{d1, d2}, n);
                    // An entry is refused if an earlier bucket holds it or if another key of this
                    // bucket has just claimed it under the same pair.
                    if (placed[slot] || try_mark[slot] == attempt) {
                        ok = false;
                        break;
                    }
                    try_mark[slot] = attempt;
                    slots.push_back(slot);
                }
                if (!ok) continue;
                // Entries are committed only after the whole bucket fits, so a failed pair leaves
                // nothing to undo.
                for (std::size_t i = 0; i < bucket.size(); ++i) placed[slots[i]] = bucket[i];
                layout.displacements[b] = PhfDisplacement{d1, d2};
                fitted = true;
            }
        }
        // Two keys with identical hashes collide under every pair; only another key can separate
        // them, which is why the caller retries.
        if (!fitted) return std::nullopt;
    }
    layout.order.reserve(n);
    // n keys now sit in n different entries, so each optional holds a value. order[e] is the index
    // of the key stored at entry e.
    for (const auto& p : placed) layout.order.push_back(*p);
    return layout;
}

// The extensions given must be lowercase. A dot in a folder name does not count: "/v1.2/readme"
// has no extension, while "/a/Main.JS" has "js".
bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
    std::string ext(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), lower);
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

bool is_script(std::string_view path) { return has_extension(path, {"js", "mjs"}); }
bool is_page(std::string_view path) { return has_extension(path, {"html", "htm"}); }

std::string hash_list_name(std::size_t i) { return "page_hash_list_" + std::to_string(i); }

}  // namespace

// A SHA-256 digest of 32 bytes becomes 44 base64 characters; with the 8 of the opening part and
// the closing quote that makes 53. The buffer is sized for the largest digest, plus the
// terminating zero that EVP_EncodeBlock writes.
std::string hash_source(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
    const int base64_len = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_len));
    std::string out = "'sha256-";
    out.append(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(base64_len));
    out += '\'';
    return out;
}

// Returns views into the page text, which must outlive them. The bytes are taken exactly as they
// stand, without trimming, because a hash covers each space and line break of the script.
std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> scripts;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        // Script tags inside an HTML comment are not collected. An unclosed comment ends the
        // search, keeping what was found before it.
        if (html.substr(at, 4) == "<!--") {
            const std::size_t end = html.find("-->", at + 4);
            if (end == std::string_view::npos) break;
            at = end + 3;
            continue;
        }
        if (starts_with_nocase(html, at, "<script") && ends_tag_name(html, at + 7)) {
            const ScriptTag tag = read_script_tag(html, at + 7);
            const std::size_t end = find_script_end(html, tag.content_start);
            // A script with src is left out, but its content is still jumped over, so markup-like
            // text inside it is not scanned.
            if (!tag.has_src) scripts.push_back(html.substr(tag.content_start, end - tag.content_start));
            // Resumes just behind the '<' of the closing tag. For an unclosed script this lies
            // past the end, where find reports nothing and the loop stops.
            at = end + 1;
            continue;
        }
        ++at;
    }
    return scripts;
}

Result<std::string> brotli_compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t out_size = out.size();
    // The size bound is 0 when it does not fit in size_t, so an empty buffer means the input is
    // too large. An empty file still gets a small buffer and a valid stream.
    if (out.empty() ||
        !BrotliEncoderCompress(brotli_quality, brotli_window_bits, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return make_error("brotli compression failed");
    }
    // out_size went in as the capacity and came back as the number of bytes written.
    out.resize(out_size);
    return out;
}

// Finds a layout in which each key has its own entry and none stays free. Duplicates are refused
// first, as equal keys hash alike and no key could ever part them.
Result<PhfLayout> build_phf(std::span<const std::string> keys, std::uint64_t seed) {
    if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) {
        return make_error("duplicate key in perfect-hash map");
    }
    SplitMix64 rng{seed};
    // No keys means no buckets, and the modulo by the bucket count in try_layout would divide by
    // zero.
    if (keys.empty()) return PhfLayout{.key = rng.next(), .displacements = {}, .order = {}};
    // Rounds up, so even a single key gets a bucket.
    const std::size_t pair_count = (keys.size() + phf_lambda - 1) / phf_lambda;
    for (int tries = 0; tries < 1000; ++tries) {
        // Each try draws a new key, which reshuffles both buckets and entries.
        if (auto layout = try_layout(keys, rng.next(), pair_count)) return std::move(*layout);
    }
    return make_error("no perfect-hash layout found");
}

Result<std::vector<PageFile>> read_page_folder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return make_error("page folder not found: " + folder.string());

    std::vector<PageFile> files;
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) return make_error("cannot read " + folder.string() + ": " + ec.message());
    // A failed increment may leave the iterator at its end, which stops the loop before the check
    // inside it; the same check after the loop catches that case.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return make_error("cannot read " + folder.string() + ": " + ec.message());
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in && !in.eof()) return make_error("cannot read " + it->path().string());
        // Keys are rooted at the folder and use forward slashes on all platforms: css/a.css inside
        // it becomes "/css/a.css".
        files.push_back({"/" + it->path().lexically_relative(folder).generic_string(), std::move(bytes)});
    }
    if (ec) return make_error("cannot read " + folder.string() + ": " + ec.message());
    // Directory order is unspecified; sorting keeps the array numbering and the generated text
    // stable.
    std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.path < b.path; });
    return files;
}

std::string cpp_string_literal(std::string_view bytes) {
    std::string out = "\"";
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            // Printable ASCII stays readable. The question mark is escaped as well, so that two in
            // a row cannot begin a trigraph.
            out += c;
        } else if (u >= 0x20 && u < 0x7f && c != '?') {
            out += c;
        } else {
            // Always three octal digits, so a following digit cannot join the escape.
            out += '\\';
            // Splits the byte into 2, 3 and 3 bits: a newline, 0x0a, gives 0, 1 and 2, written as
            // \012.
            out += static_cast<char>('0' + (u >> 6));
            out += static_cast<char>('0' + ((u >> 3) & 7));
            out += static_cast<char>('0' + (u & 7));
        }
    }
    out += '"';
    return out;
}

// Writes sixteen bytes to a line. The comma after the last one is allowed in an initialiser, so it
// needs no special case.
void append_byte_list(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += i % 16 == 0 ? "\n    " : " ";
        out += "0x";
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
        out += ',';
    }
    out += '\n';
}

namespace {

// Gives the length explicitly, so a zero byte in a key would not cut it short. "/index.html" is
// written with length 11.
std::string key_expression(std::string_view key) {
    return "std::string_view{" + cpp_string_literal(key) + ", " + std::to_string(key.size()) + "}";
}

void append_displacements(std::string& out, std::string_view name, const PhfLayout& layout) {
    // C++ has no arrays of size zero, so nothing is declared for an empty map; map_initialiser
    // then writes {} in place of the name. The two conditions must stay in step.
    if (layout.displacements.empty()) return;
    out += "constexpr PhfDisplacement " + std::string(name) + "[] = {";
    for (const auto& d : layout.displacements) {
        out += "{" + std::to_string(d.d1) + "U, " + std::to_string(d.d2) + "U}, ";
    }
    out += "};\n\n";
}

// Uses designated initialisers, so the names and their order must agree with the members of
// PhfMap.
std::string map_initialiser(const PhfLayout& layout, std::string_view displacements, std::string_view entries) {
    std::string out = "{.key = " + std::to_string(layout.key) + "ULL, .displacements = ";
    out += layout.displacements.empty() ? "{}" : std::string(displacements);
    out += ", .entries = ";
    out += layout.order.empty() ? "{}" : std::string(entries);
    out += "}";
    return out;
}

}  // namespace

// The arrays are emitted before the function that refers to them, and the names passed to
// map_initialiser at the end must repeat those declared on the way. A failed layout or compression
// returns an error in place of the text.
Result<std::string> asset_table_source(const std::vector<PageFile>& files) {
    std::vector<std::string> asset_keys;
    std::vector<std::string> page_keys;
    // Pages are numbered separately from files; this leads from a page number back to its file.
    std::vector<std::size_t> page_files;  // index into files, per page key
    for (std::size_t i = 0; i < files.size(); ++i) {
        asset_keys.push_back(files[i].path);
        if (is_page(files[i].path)) {
            page_keys.push_back(files[i].path);
            page_files.push_back(i);
        }
    }
    auto assets = build_phf(asset_keys, table_seed);
    if (!assets) return std::move(assets).take_error();
    auto pages = build_phf(page_keys, table_seed + 1);
    if (!pages) return std::move(pages).take_error();

    std::string out =
        "// Generated at build time by asset_gen from the page folder; edits here are overwritten.\n\n"
        "#include \"assets.hpp\"\n\n"
        "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
        "namespace tessaline {\nnamespace {\n\n";

    for (std::size_t i = 0; i < files.size(); ++i) {
        auto stored = brotli_compress(files[i].bytes);
        if (!stored) return make_error(files[i].path + ": " + stored.error());
        // The path is escaped here too, so a line break in a file name cannot end the generated
        // comment early.
        out += "// " + cpp_string_literal(files[i].path) + ", " + std::to_string(files[i].bytes.size()) + " bytes\n";
        out += "constexpr std::uint8_t asset_" + std::to_string(i) + "[] = {";
        append_byte_list(out, {reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()});
        out += "};\n\n";
    }
    if (!files.empty()) {
        out += "constexpr PhfEntry<AssetBytes> asset_entries[] = {\n";
        // Array names keep the file index while the rows follow the layout. If order were 2, 0, 1,
        // the first row would name asset_2.
        for (std::size_t i : assets->order) {
            out += "    {" + key_expression(files[i].path) + ", AssetBytes{asset_" + std::to_string(i) + "}},\n";
        }
        out += "};\n\n";
    }
    append_displacements(out, "asset_displacements", *assets);

    std::size_t script_count = 0;
    std::string scripts = "constexpr HashSource script_hash_list[] = {\n";
    for (const auto& f : files) {
        if (!is_script(f.path)) continue;
        // Hashes the uncompressed bytes, which are what a page receives once the asset is
        // unpacked. A literal without a length suffices, as base64 contains no zero byte.
        scripts += "    {HashKind::script, " + cpp_string_literal(hash_source(f.bytes)) + "},\n";
        ++script_count;
    }
    // Declared only when some script exists; script_count makes the same choice again in the
    // returned table.
    if (script_count) out += scripts + "};\n\n";

    // Remembers which pages got a list, so that the rows below do not name an array that was never
    // declared.
    std::vector<bool> page_has_list(page_keys.size(), false);
    for (std::size_t p = 0; p < page_keys.size(); ++p) {
        const auto found = inline_scripts(files[page_files[p]].bytes);
        if (found.empty()) continue;
        page_has_list[p] = true;
        out += "constexpr HashSource " + hash_list_name(p) + "[] = {\n";
        for (auto script : found) out += "    {HashKind::script, " + cpp_string_literal(hash_source(script)) + "},\n";
        out += "};\n\n";
    }
    if (!page_keys.empty()) {
        out += "constexpr PhfEntry<std::span<const HashSource>> page_entries[] = {\n";
        for (std::size_t p : pages->order) {
            out += "    {" + key_expression(page_keys[p]) + ", ";
            // A page without inline scripts keeps its row with an empty span, because the layout
            // reserves an entry for each page key.
            out += page_has_list[p] ? "std::span<const HashSource>{" + hash_list_name(p) + "}" : "{}";
            out += "},\n";
        }
        out += "};\n\n";
    }
    append_displacements(out, "page_displacements", *pages);

    out += "}  // namespace\n\nAssetTable embedded_asset_table() {\n    return AssetTable{\n";
    out += "        .assets = " + map_initialiser(*assets, "asset_displacements", "asset_entries") + ",\n";
    out += std::string("        .script_hashes = ") + (script_count ? "script_hash_list" : "{}") + ",\n";
    out += "        .page_hashes = " + map_initialiser(*pages, "page_displacements", "page_entries") + ",\n";
    out += "    };\n}\n\n}  // namespace tessaline\n";
    return out;
}

}  // namespace tessaline::asset_build
