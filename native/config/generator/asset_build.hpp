#pragma once

// Build-time half of the embedded page table: reading the page folder, compressing, hashing,
// the perfect-hash construction and the C++ source that carries it all as constant data.

#include "base/result.hpp"
#include "phf_map.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::asset_build {

// "'sha256-" + Base64 of the SHA-256 of `bytes` + "'".
[[nodiscard]] std::string hash_source(std::string_view bytes);

// The text of every <script> element without a src attribute, in document order.
[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

// One complete brotli stream with a 22-bit window.
[[nodiscard]] Result<std::string> brotli_compress(std::string_view bytes);

struct PhfLayout {
    std::uint64_t key = 0;
    std::vector<PhfDisplacement> displacements;
    std::vector<std::size_t> order;  // order[i]: the input key placed at entry i
};

// Keys per displacement pair.
inline constexpr std::size_t phf_lambda = 5;

// Chooses a hash key and displacements that send every key to an entry of its own. The same
// keys and seed give the same layout, so builds are reproducible.
[[nodiscard]] Result<PhfLayout> build_phf(std::span<const std::string> keys, std::uint64_t seed);

struct PageFile {
    std::string path;  // "/" + path within the folder, forward slashes
    std::string bytes;
};

// Every regular file below `folder`, sorted by path.
[[nodiscard]] Result<std::vector<PageFile>> read_page_folder(const std::filesystem::path& folder);

// The C++ source defining embedded_asset_table() for these files.
[[nodiscard]] Result<std::string> asset_table_source(const std::vector<PageFile>& files);

// A C++ string literal holding exactly `bytes`.
[[nodiscard]] std::string cpp_string_literal(std::string_view bytes);

// Appends `bytes` as the body of a C++ array initialiser.
void append_byte_list(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace tessaline::asset_build
