/*
 * Serves page files from the table built into the program. EmbeddedAssets looks a path up and
 * passes the stored brotli stream to decompress_asset, which works through two fixed buffers and
 * returns the whole file or nothing. Hash sources come from the same table, and nothing is cached
 * between calls.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tessaline {

namespace {

constexpr std::size_t chunk_size = 4096;

// Lets unique_ptr release the decoder on each of the early returns below.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::string> decompress_asset(AssetBytes stored) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    std::string out;
    out.reserve(stored.size());
    std::array<std::uint8_t, chunk_size> input{};
    std::array<std::uint8_t, chunk_size> output{};
    std::size_t consumed = 0;  // bytes of `stored` copied into `input` so far
    std::size_t available_in = 0;
    const std::uint8_t* next_in = input.data();

    for (;;) {
        // Refills only once the buffer is drained, as unread bytes would be overwritten. A stream
        // of 10000 bytes goes in as 4096, 4096 and 1808.
        if (available_in == 0 && consumed < stored.size()) {
            const std::size_t n = std::min(chunk_size, stored.size() - consumed);
            std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(consumed), n, input.begin());
            consumed += n;
            available_in = n;
            next_in = input.data();
        }
        std::size_t available_out = output.size();
        std::uint8_t* next_out = output.data();
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is examined, because the final call can deliver bytes
        // together with success.
        out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);

        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // One stream per file: bytes after its end mean the entry is damaged.
                if (available_in != 0 || consumed != stored.size()) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // An empty entry ends here as well, on the first pass.
                if (consumed == stored.size()) return std::nullopt;  // truncated
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

// Decompresses afresh on each call; a missing path and a damaged entry give the same empty result.
std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
    const AssetBytes* stored = table_.assets.find(path);
    if (!stored) return std::nullopt;
    return decompress_asset(*stored);
}

void EmbeddedAssets::iterate(const Visitor& visit) const {
    // Visitors receive the compressed bytes, not the plain file.
    for (const auto& entry : table_.assets.entries) visit(entry.key, entry.value);
}

// Shared script hashes come first, then those of the page itself. An unknown path still gets the
// shared ones.
std::vector<HashSource> EmbeddedAssets::csp_hashes(std::string_view path) const {
    std::vector<HashSource> sources(table_.script_hashes.begin(), table_.script_hashes.end());
    if (const auto* own = table_.page_hashes.find(path)) sources.insert(sources.end(), own->begin(), own->end());
    return sources;
}

}  // namespace tessaline
