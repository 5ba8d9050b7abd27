#include "asset_build.hpp"
#include "phf_map.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessaline {
namespace {

using asset_build::build_phf;

// A map over the layout, each key's value being its input position.
struct BuiltMap {
    std::vector<std::string> keys;
    asset_build::PhfLayout layout;
    std::vector<PhfEntry<std::size_t>> entries;

    [[nodiscard]] PhfMap<std::size_t> map() const { return {layout.key, layout.displacements, entries}; }
};

BuiltMap build(std::vector<std::string> keys, std::uint64_t seed) {
    BuiltMap built{.keys = std::move(keys), .layout = {}, .entries = {}};
    auto layout = build_phf(built.keys, seed);
    EXPECT_TRUE(layout.ok()) << layout.error();
    if (!layout) return built;
    built.layout = std::move(*layout);
    for (std::size_t i : built.layout.order) built.entries.push_back({built.keys[i], i});
    return built;
}

std::vector<std::string> random_keys(std::mt19937_64& rng, std::size_t count) {
    std::set<std::string> keys;
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> byte(0, 255);
    while (keys.size() < count) {
        std::string k = "/";
        for (int n = length(rng); n > 0; --n) k += static_cast<char>(byte(rng));
        keys.insert(k);
    }
    return {keys.begin(), keys.end()};
}

TEST(PhfMap, FindsEveryKeyAndRejectsOthers) {
    std::mt19937_64 rng(20240611);
    for (std::size_t count : {1u, 2u, 3u, 5u, 6u, 10u, 11u, 100u, 1000u}) {
        const BuiltMap built = build(random_keys(rng, count), rng());
        ASSERT_EQ(built.entries.size(), count);
        const auto map = built.map();
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t* found = map.find(built.keys[i]);
            ASSERT_NE(found, nullptr) << "count " << count << " key " << i;
            EXPECT_EQ(*found, i);
        }
        const std::set<std::string> present(built.keys.begin(), built.keys.end());
        for (const auto& other : random_keys(rng, 200)) {
            if (!present.contains(other)) {
                EXPECT_EQ(map.find(other), nullptr);
            }
        }
        for (const auto& k : built.keys) {
            const std::string longer = k + "x";
            if (!present.contains(longer)) {
                EXPECT_EQ(map.find(longer), nullptr);
            }
        }
    }
}

TEST(PhfMap, UsesOneDisplacementPairPerFiveKeys) {
    struct Case {
        std::size_t keys;
        std::size_t pairs;
    };
    for (const Case c : {Case{.keys = 1, .pairs = 1}, Case{.keys = 3, .pairs = 1}, Case{.keys = 5, .pairs = 1},
                         Case{.keys = 6, .pairs = 2}, Case{.keys = 10, .pairs = 2}, Case{.keys = 11, .pairs = 3}}) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < c.keys; ++i) keys.push_back("/page-" + std::to_string(i) + ".html");
        auto layout = build_phf(keys, 7);
        ASSERT_TRUE(layout.ok()) << layout.error();
        EXPECT_EQ(layout->displacements.size(), c.pairs) << c.keys << " keys";
    }
}

TEST(PhfMap, SameKeysAndSeedGiveSameLayout) {
    const std::vector<std::string> keys{"/a", "/b", "/c", "/d", "/e", "/f", "/g"};
    auto first = build_phf(keys, 42);
    auto second = build_phf(keys, 42);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->key, second->key);
    EXPECT_EQ(first->order, second->order);
}

TEST(PhfMap, LookupSplitsTheHashAndWrapsAt32Bits) {
    // SipHash-1-3-128 of "/index.html" under the keys (0, 0x0123456789abcdef), from the reference code.
    constexpr std::uint64_t key = 0x0123456789abcdefULL;
    const PhfHashes h = phf_hashes(key, "/index.html");
    EXPECT_EQ(h.g, 0x1f0beca2u);
    EXPECT_EQ(h.f1, 0x39ce646fu);
    EXPECT_EQ(h.f2, 0xddc964b6u);

    // g % 3 picks the third pair; (d2 + f1 * d1 + f2) mod 2^32 mod 7 is 2 (it would be 0 without the wrap).
    const PhfDisplacement pairs[] = {{0, 0}, {0, 0}, {0x9e3779b9u, 0xdeadbeefu}};
    const PhfEntry<int> entries[] = {{"/a", 0}, {"/b", 1}, {"/index.html", 2}, {"/c", 3},
                                     {"/d", 4}, {"/e", 5}, {"/f", 6}};
    const PhfMap<int> map{key, pairs, entries};
    ASSERT_NE(map.find("/index.html"), nullptr);
    EXPECT_EQ(*map.find("/index.html"), 2);
}

TEST(PhfMap, DuplicateKeysAreRefused) {
    const std::vector<std::string> keys{"/a", "/b", "/a"};
    EXPECT_FALSE(build_phf(keys, 1).ok());
}

TEST(PhfMap, EmptyMapFindsNothing) {
    const BuiltMap built = build({}, 3);
    EXPECT_EQ(built.map().find(""), nullptr);
    EXPECT_EQ(built.map().find("/index.html"), nullptr);
}

}  // namespace
}  // namespace tessaline
