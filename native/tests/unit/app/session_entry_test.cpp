/*
 * Checks how the sign-in cookie goes into a secret store and comes out again. save_session turns
 * UTF-8 into UTF-16 little-endian bytes and writes them under the entry that open_session_entry
 * names, read_session reverses this and gives an empty string when it cannot, and the delete
 * functions remove the entry. FakeStore takes the place of the system's store: it holds one
 * secret, counts writes and removals, and fails on request. The tests set up its fields, call one
 * of the functions and then inspect the fields.
 */
#include "app/session_entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessaline {
namespace {

// One entry in memory; each operation can be made to fail with a text of the store.
class FakeStore : public SecretStore {
public:
    // The raw encoded bytes as the store sees them, not the cookie text. No value means that there
    // is no entry, which differs from an empty secret.
    std::optional<std::string> secret;
    // While one of these three is set, its operation fails with that text and leaves the secret as
    // it was.
    std::optional<std::string> write_error;
    std::optional<std::string> read_error;
    std::optional<std::string> remove_error;
    // Raised before the failure check, so failed calls count too and zero proves that the store
    // was not reached.
    int writes = 0;
    int removes = 0;
    // Data is not kept per entry, so a call with the wrong entry would still succeed. Tests
    // compare this field to catch that.
    SessionEntry last_entry;

    Result<void> write(const SessionEntry& entry, std::string_view bytes) override {
        ++writes;
        last_entry = entry;
        if (write_error) return make_error(*write_error);
        secret = std::string(bytes);
        return success();
    }
    Result<std::optional<std::string>> read(const SessionEntry& entry) override {
        last_entry = entry;
        if (read_error) return make_error(*read_error);
        return secret;
    }
    Result<void> remove(const SessionEntry& entry) override {
        ++removes;
        last_entry = entry;
        if (remove_error) return make_error(*remove_error);
        secret.reset();
        return success();
    }
};

// Taking unsigned values lets bytes such as 0xDD stand in a braced list without a narrowing error.
// Appending one by one keeps zero bytes, at which a C string would end.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out += static_cast<char>(v);
    return out;
}

TEST(SessionEntry, IsNamedByServiceAndAccount) {
    const SessionEntry entry = open_session_entry();
    EXPECT_EQ(entry.service, "Tessaline Desktop Lite");
    EXPECT_EQ(entry.account, "activation-session");
    EXPECT_EQ(entry.target, "activation-session.Tessaline Desktop Lite");
}

TEST(SessionEntry, SecretIsUtf16LittleEndianWithoutTerminator) {
    struct Case {
        const char* name;
        std::string cookie;
        std::string encoded;
    };
    // The low byte comes first: 会 is U+4F1A and becomes 1A 4F. U+1F600 needs the pair D83D DE00
    // and becomes 3D D8 00 DE. An empty cookie is written as an empty secret and is not refused.
    const Case cases[] = {
        {.name = "ascii", .cookie = "s=1", .encoded = bytes({'s', 0, '=', 0, '1', 0})},
        {.name = "chinese", .cookie = "会话", .encoded = bytes({0x1A, 0x4F, 0xDD, 0x8B})},
        {.name = "astral", .cookie = "\xF0\x9F\x98\x80", .encoded = bytes({0x3D, 0xD8, 0x00, 0xDE})},  // U+1F600
        {.name = "empty", .cookie = "", .encoded = ""},
    };
    for (const auto& c : cases) {
        FakeStore store;
        ASSERT_TRUE(save_session(store, c.cookie).ok()) << c.name;
        EXPECT_EQ(store.last_entry, open_session_entry()) << c.name;
        EXPECT_EQ(store.secret, c.encoded) << c.name;
        EXPECT_EQ(read_session(store), c.cookie) << c.name;
    }
}

// The limit applies to the encoded bytes, not to characters or UTF-8 length: 1280 units of two
// bytes are exactly 2560.
TEST(SessionEntry, SecretLimitIs2560Bytes) {
    struct Case {
        const char* name;
        std::string cookie;
        bool saved;
    };
    const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
    std::string astral_1280;
    // 640 characters of two units each give 1280 units, so this string fills the limit exactly and
    // one more letter exceeds it.
    for (int i = 0; i < 640; ++i) astral_1280 += astral;
    const Case cases[] = {
        {.name = "1280 units", .cookie = "s=" + std::string(1278, 'a'), .saved = true},
        {.name = "1281 units", .cookie = "s=" + std::string(1279, 'a'), .saved = false},
        {.name = "640 astral", .cookie = astral_1280, .saved = true},
        {.name = "640 astral and one", .cookie = astral_1280 + "a", .saved = false},
    };
    for (const auto& c : cases) {
        FakeStore store;
        store.secret = "previous";
        auto r = save_session(store, c.cookie);
        EXPECT_EQ(r.ok(), c.saved) << c.name;
        if (c.saved) {
            EXPECT_EQ(store.secret->size(), 2560u) << c.name;
        } else {
            // The length is checked before the store is called, so a cookie that is too long
            // leaves the earlier session in place.
            EXPECT_EQ(store.writes, 0) << c.name;
            EXPECT_EQ(store.secret, "previous") << c.name;
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(r.error().rfind("无法保存登录会话：", 0), 0u) << c.name;
            // Both refused cookies come to 1281 units, and the message names their size of 2562
            // bytes.
            EXPECT_NE(r.error().find("2562"), std::string::npos) << r.error();
        }
    }
}

TEST(SessionEntry, StoreFailureIsWrappedWithItsOwnText) {
    FakeStore store;
    store.secret = "previous";
    store.write_error = "The collection is locked";
    auto r = save_session(store, "s=1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "无法保存登录会话：The collection is locked");
    EXPECT_EQ(store.secret, "previous");
}

TEST(SessionEntry, CookieThatIsNotUtf8IsRefusedBeforeTheStore) {
    FakeStore store;
    // The byte 0xC0 never occurs in valid UTF-8, so the conversion fails and there is nothing to
    // write.
    auto r = save_session(store, "s=\xC0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("无法保存登录会话：", 0), 0u);
    EXPECT_EQ(store.writes, 0);
}

TEST(SessionEntry, UnreadableSecretsGiveNoCookie) {
    struct Case {
        const char* name;
        std::optional<std::string> secret;
        std::optional<std::string> read_error;
    };
    // The store failure row holds a decodable secret, so only the read error can explain the empty
    // result. The surrogate rows show that a high half must be followed directly by a low one.
    // Callers get the same empty string in each case and cannot tell the causes apart.
    const Case cases[] = {
        {.name = "no entry", .secret = std::nullopt, .read_error = std::nullopt},
        {.name = "store fails", .secret = bytes({'s', 0}), .read_error = "No such interface"},
        {.name = "odd length", .secret = bytes({'s', 0, '='}), .read_error = std::nullopt},
        {.name = "lone high surrogate at the end", .secret = bytes({'s', 0, 0x3D, 0xD8}), .read_error = std::nullopt},
        {.name = "high surrogate before a letter", .secret = bytes({0x3D, 0xD8, 's', 0}), .read_error = std::nullopt},
        {.name = "lone low surrogate", .secret = bytes({0x00, 0xDE, 's', 0}), .read_error = std::nullopt},
        {.name = "empty secret", .secret = std::string(), .read_error = std::nullopt},
    };
    for (const auto& c : cases) {
        FakeStore store;
        store.secret = c.secret;
        store.read_error = c.read_error;
        EXPECT_EQ(read_session(store), "") << c.name;
    }
}

// Reading checks the encoding but not the form of the cookie, so text with a space in it comes
// back as it is.
TEST(SessionEntry, SecretWrittenElsewhereIsTakenUnchecked) {
    FakeStore store;
    store.secret = bytes({'x', 0, ' ', 0, 0x1A, 0x4F});  // not a cookie the sign-in would accept
    EXPECT_EQ(read_session(store), "x 会");
}

TEST(SessionEntry, DeleteIgnoresFailures) {
    FakeStore store;
    store.secret = "s";
    delete_session(store);
    EXPECT_FALSE(store.secret);
    delete_session(store);  // already gone
    store.secret = "s";
    store.remove_error = "Cannot delete a locked item";
    delete_session(store);
    // Each of the three calls reached the store, including the one without a secret and the one
    // that failed, and none reported anything to the caller.
    EXPECT_EQ(store.removes, 3);
    EXPECT_EQ(store.last_entry, open_session_entry());
}

// The entry is kept only when a different cookie can be read from it. A missing or unreadable
// entry does not count as a newer sign-in, so the removal is still attempted.
TEST(SessionEntry, ARefusedCookieTakesOnlyItsOwnEntry) {
    const std::string refused = "ts_session=old";
    const struct {
        const char* name;
        std::optional<std::string> held;  // the entry's cookie; none: no entry
        std::optional<std::string> read_error;
        bool removed;
    } cases[] = {
        {"the refused cookie", refused, std::nullopt, true},
        {"a newer sign-in's cookie", "ts_session=new", std::nullopt, false},
        {"no entry", std::nullopt, std::nullopt, true},
        {"an entry the store cannot read", refused, "The keyring is locked", true},
    };
    for (const auto& c : cases) {
        FakeStore store;
        if (c.held) {
            // Saving through save_session gives the secret its proper encoding, without which it
            // could not match the refused cookie.
            ASSERT_TRUE(save_session(store, *c.held).ok()) << c.name;
        }
        store.read_error = c.read_error;
        delete_session_of(store, refused);
        EXPECT_EQ(store.removes, c.removed ? 1 : 0) << c.name;
        EXPECT_EQ(store.secret.has_value(), c.held && !c.removed) << c.name;
    }
}

}  // namespace
}  // namespace tessaline
