#pragma once

// The page files that the program carries inside itself, and the default window icon. The
// table and the pixels are generated at build time (generator/asset_gen) and live in read-only
// data; nothing here touches a toolkit, so any shell backend can serve them.

#include "phf_map.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

enum class HashKind { script, style };

// One source of a security policy, e.g. "'sha256-...'" (53 characters for SHA-256).
struct HashSource {
    HashKind kind = HashKind::script;
    std::string_view text;

    friend bool operator==(const HashSource&, const HashSource&) = default;
};

using AssetBytes = std::span<const std::uint8_t>;

struct AssetTable {
    PhfMap<AssetBytes> assets;                       // path -> one complete brotli stream
    std::span<const HashSource> script_hashes;        // for every page
    PhfMap<std::span<const HashSource>> page_hashes;  // path -> that page's inline scripts
};

// The table generated from the page folder; a record of references into read-only data.
[[nodiscard]] AssetTable embedded_asset_table();

// Decompresses one stored brotli stream; nothing when the stream is damaged or truncated.
[[nodiscard]] std::optional<std::string> decompress_asset(AssetBytes stored);

// What a shell needs to serve embedded pages.
class AssetLookup {
public:
    using Visitor = std::function<void(std::string_view path, AssetBytes stored)>;

    virtual ~AssetLookup() = default;

    virtual void setup() = 0;
    // The plain bytes of the file at `path` ("/index.html"); nothing when it is not there.
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view path) const = 0;
    // Every (path, stored bytes) entry in table order.
    virtual void iterate(const Visitor& visit) const = 0;
    // The hash sources that the policy sent with the page at `path` must allow.
    [[nodiscard]] virtual std::vector<HashSource> csp_hashes(std::string_view path) const = 0;
};

class EmbeddedAssets final : public AssetLookup {
public:
    explicit EmbeddedAssets(AssetTable table) : table_(table) {}

    void setup() override {}
    [[nodiscard]] std::optional<std::string> get(std::string_view path) const override;
    void iterate(const Visitor& visit) const override;
    [[nodiscard]] std::vector<HashSource> csp_hashes(std::string_view path) const override;

    [[nodiscard]] const AssetTable& table() const { return table_; }

private:
    AssetTable table_;
};

// Straight RGBA, 8 bits a channel, rows from the top.
struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;
};

// The product artwork at 48 x 48 for windows that set no icon of their own.
[[nodiscard]] IconImage default_window_icon();

}  // namespace tessaline
