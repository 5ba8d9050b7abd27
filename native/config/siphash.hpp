#pragma once

// SipHash with a 128-bit result. The embedded tables hash their keys with SipHash-1-3: the
// build-time generator and the run-time lookup must agree bit for bit, so both use this header.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaline {

struct SipHash128 {
    std::uint64_t h1 = 0;  // the first 64-bit half of the output (its bytes come first)
    std::uint64_t h2 = 0;

    friend constexpr bool operator==(const SipHash128&, const SipHash128&) = default;
};

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    constexpr void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    constexpr void rounds(int n) {
        for (int i = 0; i < n; ++i) round();
    }
};

constexpr std::uint64_t load_le(std::string_view data, std::size_t at, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) {
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    }
    return word;
}

}  // namespace detail

// SipHash-c-d, 128-bit variant, over the bytes of `data` with the key (k0, k1).
template <int CompressionRounds, int FinalisationRounds>
[[nodiscard]] constexpr SipHash128 siphash_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    detail::SipState s{
        k0 ^ 0x736f6d6570736575ULL,
        k1 ^ 0x646f72616e646f6dULL ^ 0xeeULL,
        k0 ^ 0x6c7967656e657261ULL,
        k1 ^ 0x7465646279746573ULL,
    };
    const std::size_t whole = data.size() - data.size() % 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        const std::uint64_t m = detail::load_le(data, at, 8);
        s.v3 ^= m;
        s.rounds(CompressionRounds);
        s.v0 ^= m;
    }
    const std::uint64_t last =
        (static_cast<std::uint64_t>(data.size()) << 56) | detail::load_le(data, whole, data.size() - whole);
    s.v3 ^= last;
    s.rounds(CompressionRounds);
    s.v0 ^= last;

    s.v2 ^= 0xee;
    s.rounds(FinalisationRounds);
    SipHash128 out;
    out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    s.rounds(FinalisationRounds);
    out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

[[nodiscard]] constexpr SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    return siphash_128<1, 3>(k0, k1, data);
}

}  // namespace tessaline
