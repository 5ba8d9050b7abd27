#pragma once

// A read-only perfect-hash map over constant data (compress, hash and displace): one hash, one
// displacement and one key comparison per lookup, and no map built at run time. The generator
// chooses the hash key and the displacements so that every key lands on its own entry.

#include "siphash.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessaline {

struct PhfDisplacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

template <class V>
struct PhfEntry {
    std::string_view key;
    V value;
};

struct PhfHashes {
    std::uint32_t g = 0;   // picks the displacement pair
    std::uint32_t f1 = 0;  // scaled by d1
    std::uint32_t f2 = 0;  // added as it is
};

[[nodiscard]] constexpr PhfHashes phf_hashes(std::uint64_t map_key, std::string_view key) {
    const SipHash128 h = siphash13_128(0, map_key, key);
    return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
            static_cast<std::uint32_t>(h.h2)};
}

// The entry index for hashes under one displacement pair; the 32-bit arithmetic wraps on purpose.
[[nodiscard]] constexpr std::size_t phf_index(const PhfHashes& h, PhfDisplacement d, std::size_t entry_count) {
    const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;
    return static_cast<std::size_t>(mixed) % entry_count;
}

template <class V>
struct PhfMap {
    std::uint64_t key = 0;
    std::span<const PhfDisplacement> displacements;
    std::span<const PhfEntry<V>> entries;

    [[nodiscard]] constexpr const PhfEntry<V>* find_entry(std::string_view k) const {
        if (entries.empty() || displacements.empty()) return nullptr;
        const PhfHashes h = phf_hashes(key, k);
        const PhfDisplacement d = displacements[h.g % displacements.size()];
        const PhfEntry<V>& entry = entries[phf_index(h, d, entries.size())];
        return entry.key == k ? &entry : nullptr;
    }

    [[nodiscard]] constexpr const V* find(std::string_view k) const {
        const PhfEntry<V>* entry = find_entry(k);
        return entry ? &entry->value : nullptr;
    }

    [[nodiscard]] constexpr std::size_t size() const { return entries.size(); }
};

}  // namespace tessaline
