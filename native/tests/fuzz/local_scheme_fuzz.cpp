// The local scheme's path resolution: whatever the viewer's page asks for, the answer is a
// file of the shown item's folder or "Not found", never a file beside or above it (through a
// parent step, an absolute path, an encoded byte or a link).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "app/local_items.hpp"
#include "fuzz/fuzz_support.hpp"
#include "window_labels.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of its own for the run: the item's folder "site" and a secret beside it.
struct Site {
    Site() {
        std::string pattern = (fs::temp_directory_path() / "tessaline-fuzz-XXXXXX").string();
        tessaline::fuzz::check(::mkdtemp(pattern.data()) != nullptr, "a folder for the run");
        top = pattern;
        root = top / "site";
        fs::create_directories(root / "img" / "deep");
        write(root / "index.html", "inside index");
        write(root / "img" / "a b.png", "inside image");
        write(root / "img" / "deep" / "%41.js", "inside script");
        write(top / "secret.txt", "outside secret");
        fs::create_symlink(top / "secret.txt", root / "link.txt");
        fs::create_directory_symlink(top, root / "up");
    }
    ~Site() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    static void write(const fs::path& file, const char* text) { std::ofstream(file) << text; }

    fs::path top;
    fs::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline;
    static Site site;
    static fuzz::FuzzApp fixture;
    static const bool shown = [] {
        auto hold = fixture.app.shared.lock();
        hold->localRoot = site.root;
        hold->localEntry = site.root / "index.html";
        return true;
    }();
    (void)shown;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const std::string& uri : {"tessaline-local://localhost/" + std::string(input), std::string(input)}) {
        const auto answer = serve_local_scheme(fixture.app, std::string(viewer_label), uri);
        fuzz::check(answer.status == 200 || answer.status == 404, "an answer is a file or not found", uri);
        if (answer.status == 200) {
            // Files are answered as a stream of their bytes.
            std::string body = answer.body;
            if (answer.stream) {
                body.assign(std::istreambuf_iterator<char>(*answer.stream->stream), std::istreambuf_iterator<char>());
            }
            fuzz::check(body.rfind("inside ", 0) == 0, "only files of the item's folder are served", uri);
        } else {
            fuzz::check(answer.body == "Not found", "every other answer is not found", uri);
        }
    }
    return 0;
}
