/*
 * Saves, reads and deletes the session through CredentialManagerStore and checks the result
 * against the Credential Manager itself. stored() copies out the entry as CredReadW gives it, and
 * write_foreign() plants one with CredWriteW, so an error that writing and reading share would
 * still show. The tests use the real credentials of the user who runs them, under one fixed
 * target. The fixture therefore deletes that entry before and after a test, and two runs at once
 * would disturb each other.
 */
#include "platform/win32/credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "app/session_entry.hpp"
#include "base/win32_text.hpp"

namespace tessaline::platform {
namespace {

// Has to equal the target the store writes to, or stored() finds nothing and the fixture cleans up
// the wrong entry.
const std::wstring target = L"activation-session.Tessaline Desktop Lite";

// What the Credential Manager holds under the entry's target, read without our code.
struct Stored {
    bool found = false;
    DWORD type = 0;
    DWORD persist = 0;
    std::wstring user;
    bool alias = false;
    std::string blob;
};

Stored stored() {
    Stored s;
    PCREDENTIALW c = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) return s;
    s.found = true;
    s.type = c->Type;
    s.persist = c->Persist;
    // An entry may have no user name, as those of write_foreign() do, and a wstring must not be
    // built from a null pointer.
    s.user = c->UserName != nullptr ? c->UserName : L"";
    s.alias = c->TargetAlias != nullptr && c->TargetAlias[0] != L'\0';
    // Taken by its size, since the blob has no terminator and UTF-16 text holds zero bytes. The
    // copies must be made before CredFree, which frees the strings and the blob along with the
    // structure.
    s.blob.assign(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
    CredFree(c);
    return s;
}

// Another program's credential of the same target, with any secret.
void write_foreign(const std::string& blob) {
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    std::wstring name = target;
    c.TargetName = name.data();
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    c.CredentialBlobSize = static_cast<DWORD>(blob.size());
    c.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()));
    ASSERT_TRUE(CredWriteW(&c, 0));
}

// Right for ASCII only: a zero high byte follows the character, so the 7 characters of "sid=abc"
// become 14 bytes.
std::string utf16le(const std::string& ascii) {
    std::string out;
    for (const char ch : ascii) {
        out += ch;
        out += '\0';
    }
    return out;
}

class CredentialManager : public ::testing::Test {
protected:
    // The result is ignored because the deletion fails when there is no entry, which is the usual
    // case here.
    void SetUp() override { CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0); }
    void TearDown() override { CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0); }
    CredentialManagerStore store;
};

TEST_F(CredentialManager, TheEntryAsSignInSavesIt) {
    ASSERT_TRUE(save_session(store, "sid=abc").ok());
    const Stored s = stored();
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(s.persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(s.user, L"activation-session");
    EXPECT_FALSE(s.alias);
    EXPECT_EQ(s.blob, utf16le("sid=abc"));
    EXPECT_EQ(read_session(store), "sid=abc");
}

TEST_F(CredentialManager, ASecondSignInReplacesTheFirst) {
    ASSERT_TRUE(save_session(store, "sid=first").ok());
    ASSERT_TRUE(save_session(store, "sid=second").ok());
    EXPECT_EQ(read_session(store), "sid=second");
    DWORD count = 0;
    PCREDENTIALW* all = nullptr;
    ASSERT_TRUE(CredEnumerateW(target.c_str(), 0, &count, &all));
    CredFree(all);
    EXPECT_EQ(count, 1u);
}

TEST_F(CredentialManager, LimitOf1280Characters) {
    // 2 + 1278 = 1280 characters of 2 bytes fill the 2560 bytes exactly; the 'y' text below is one
    // character longer and must be refused.
    ASSERT_TRUE(save_session(store, "s=" + std::string(1278, 'x')).ok());
    EXPECT_EQ(stored().blob.size(), 2560u);
    auto refused = save_session(store, "s=" + std::string(1279, 'y'));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("无法保存登录会话：", 0), 0u) << refused.error();
    EXPECT_EQ(read_session(store), "s=" + std::string(1278, 'x'));  // the previous one stays
}

TEST_F(CredentialManager, SignOutAndAMissingEntry) {
    EXPECT_EQ(read_session(store), "");
    delete_session(store);  // nothing there: no report
    ASSERT_TRUE(store.remove(open_session_entry()).ok());
    ASSERT_TRUE(save_session(store, "sid=abc").ok());
    delete_session(store);
    EXPECT_FALSE(stored().found);
    EXPECT_EQ(read_session(store), "");
}

TEST_F(CredentialManager, EntriesWrittenByAnotherProgram) {
    struct Case {
        const char* name;
        std::string blob;
        std::string session;
    };
    // The odd blob has 10 + 1 = 11 bytes. The surrogate is D800 in little-endian order, given with
    // its length because its first byte is zero. The cases share one target, so a later one
    // overwrites the one before.
    const Case cases[] = {
        {"UTF-16 text", utf16le("sid=other"), "sid=other"},
        {"odd length", utf16le("sid=x") + "z", ""},
        {"unpaired surrogate", std::string("\x00\xd8", 2), ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        write_foreign(c.blob);
        EXPECT_EQ(read_session(store), c.session) << c.name;
    }
}

}  // namespace
}  // namespace tessaline::platform
