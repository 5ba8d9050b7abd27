// Build-time generator of the program's constant data.
//
//   asset_gen pages FOLDER OUT.cpp    the embedded page table
//   asset_gen window-icon OUT.cpp     the 48 x 48 default window icon
//   asset_gen icons FOLDER            icon.png and icon.ico for packaging (committed)

#include "asset_build.hpp"
#include "icon_art.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;
using namespace tessaline;

namespace {

// Through a temporary file, so an interrupted run never leaves half a source behind.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
    // The suffix goes on the full path, so the temporary file lies beside its target and the
    // rename stays within one filesystem.
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Buffered bytes may reach the disk as late as this flush, so testing the stream after it
        // also catches a failure that write() has not reported yet.
        if (!out.flush()) return make_error("cannot write " + temp.string());
    }
    // The block above has closed the stream by now; Windows normally refuses to rename a file that
    // is still open. The rename replaces an existing target.
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) return make_error("cannot write " + path.string() + ": " + ec.message());
    return success();
}

Result<void> run_pages(const fs::path& folder, const fs::path& out) {
    auto files = asset_build::read_page_folder(folder);
    if (!files) return std::move(files).take_error();
    auto source = asset_build::asset_table_source(*files);
    if (!source) return std::move(source).take_error();
    return write_file(out, *source);
}

Result<void> run_icons(const fs::path& folder) {
    constexpr std::uint32_t png_size = 512;
    constexpr std::array<std::uint32_t, 7> ico_sizes{16, 24, 32, 48, 64, 128, 256};
    auto png = asset_build::encode_png(asset_build::render_icon(png_size), png_size, png_size);
    if (!png) return std::move(png).take_error();
    auto ico = asset_build::encode_ico(ico_sizes);
    if (!ico) return std::move(ico).take_error();
    // Both images are already encoded in memory, so an encoding error leaves the two files
    // untouched. A failed write of the PNG returns before the ICO is written.
    if (auto r = write_file(folder / "icon.png", *png); !r) return r;
    return write_file(folder / "icon.ico", *ico);
}

int usage() {
    std::fputs("usage: asset_gen pages FOLDER OUT.cpp | window-icon OUT.cpp | icons FOLDER\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Every mode needs at least one argument after its name, so this also guards the reads of
    // argv[1] and argv[2] below.
    if (argc < 3) return usage();
    const std::string_view mode = argv[1];
    Result<void> result;
    if (mode == "pages" && argc == 4) {
        result = run_pages(argv[2], argv[3]);
    } else if (mode == "window-icon" && argc == 3) {
        result = write_file(argv[2], asset_build::window_icon_source());
    } else if (mode == "icons" && argc == 3) {
        result = run_icons(argv[2]);
    } else {
        return usage();
    }
    if (!result) {
        std::fprintf(stderr, "asset_gen: %s\n", result.error().c_str());
        // Exit status 1 means the work failed, 2 a wrong command line; either one stops a build
        // step that checks for zero.
        return 1;
    }
    return 0;
}
