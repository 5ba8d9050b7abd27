// The sign-in cookie's entry in a real keyring. Run through run-with-keyring.sh (CTest does),
// which gives the process a private bus and an unlocked, empty keyring.

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/session_entry.hpp"
#include "platform/linux/secret_store_libsecret.hpp"

namespace tessaline {
namespace {

// Saves, reads and deletes the session entry through LibsecretStore and checks the outcome from
// outside with the secret-tool command, so that the store is not judged only by its own reads. The
// fixture's SetUp refuses to run without the wrapper script's environment mark and then empties
// the entry, so a case starts from zero items. The attribute string below is pasted into the shell
// commands that write and search, so it must name the same entry as the store does. The last case
// saves and deletes from four threads and counts GLib's messages meanwhile.
constexpr const char* entry_attributes =
    R"(service "Tessaline Desktop Lite" account activation-session target "activation-session.Tessaline Desktop Lite")";

struct Output {
    std::string text;
    // Stays -1 when the pipe cannot be opened; otherwise it is the wait status from pclose, where
    // 0 means a normal exit with code 0.
    int status = -1;
};

Output run(const std::string& command) {
    Output out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    // Output is appended by length and not as a C string, because a secret in UTF-16 has null
    // bytes in it.
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.text.append(buf, n);
    out.status = ::pclose(pipe);
    return out;
}

// Writes an item for the entry the way another program might: no schema tag, text content.
void store_with_secret_tool(std::string_view secret) {
    const std::string command = std::string("secret-tool store --label=other ") + entry_attributes;
    FILE* pipe = ::popen(command.c_str(), "w");
    // ASSERT returns only from this helper, so the failure is recorded but the calling case goes
    // on.
    ASSERT_NE(pipe, nullptr);
    std::fwrite(secret.data(), 1, secret.size(), pipe);
    // Closing the pipe ends the secret's input, and waiting for the exit status means the item is
    // stored before the caller goes on.
    ASSERT_EQ(::pclose(pipe), 0);
}

// Items that match the entry, in every collection.
int entry_items() {
    const Output out = run(std::string("secret-tool search --all ") + entry_attributes + " 2>/dev/null");
    int count = 0;
    // An item's block begins with its object path in brackets, so "[/" is counted once for an
    // item. Stepping on by one after a hit keeps the search from finding the same one again.
    for (std::size_t pos = 0; (pos = out.text.find("[/", pos)) != std::string::npos; ++pos) ++count;
    return count;
}

// Widens bytes, low byte first: "s=" becomes 73 00 3D 00. It does not decode UTF-8, so the input
// must be ASCII.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

class Keyring : public ::testing::Test {
protected:
    platform::LibsecretStore store;

    void SetUp() override {
        if (std::getenv("TESSALINE_PRIVATE_KEYRING") == nullptr) {
            // After a fatal failure in SetUp GoogleTest skips the case's body, so nothing is
            // written to a keyring without the mark.
            FAIL() << "run through run-with-keyring.sh: the cases would change the current user's keyring";
        }
        // The keyring outlives a case, so leftovers are removed here; this also needs remove to
        // succeed when there is no entry.
        ASSERT_TRUE(store.remove(open_session_entry()).ok());
        ASSERT_EQ(entry_items(), 0);
    }
};

TEST_F(Keyring, NoEntryGivesNoCookie) {
    auto secret = store.read(open_session_entry());
    ASSERT_TRUE(secret.ok()) << secret.error();
    // There are two levels: ok() says that the lookup worked, and the empty value inside says that
    // it found nothing.
    EXPECT_FALSE(*secret);
    EXPECT_EQ(read_session(store), "");
}

TEST_F(Keyring, SavedCookieIsReadBack) {
    // The last character is U+1F600, which needs a surrogate pair in UTF-16, so the conversion is
    // tested in both directions beyond single units.
    const std::string cookie = "tessaline_session=abc 会话 \xF0\x9F\x98\x80";
    auto saved = save_session(store, cookie);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_session(store), cookie);
    EXPECT_EQ(entry_items(), 1);
}

TEST_F(Keyring, SecretToolFindsTheEntryByServiceAndAccount) {
    ASSERT_TRUE(save_session(store, "s=token").ok());
    const Output lookup = run(R"(secret-tool lookup service "Tessaline Desktop Lite" account activation-session)");
    EXPECT_EQ(lookup.status, 0);
    EXPECT_EQ(lookup.text, utf16le("s=token"));
    const Output search = run(std::string("secret-tool search --all ") + entry_attributes + " 2>/dev/null");
    EXPECT_NE(search.text.find("label = activation-session.Tessaline Desktop Lite\n"), std::string::npos)
        << search.text;
}

TEST_F(Keyring, SecondSaveReplacesTheFirst) {
    ASSERT_TRUE(save_session(store, "s=first").ok());
    ASSERT_TRUE(save_session(store, "s=second").ok());
    EXPECT_EQ(read_session(store), "s=second");
    EXPECT_EQ(entry_items(), 1);
}

TEST_F(Keyring, SaveReplacesAnEntryWrittenByAnotherProgram) {
    // If the save matched only items it had written itself, this one would stay and the count
    // below would be 2.
    store_with_secret_tool(utf16le("s=stale"));
    ASSERT_TRUE(save_session(store, "s=fresh").ok());
    EXPECT_EQ(entry_items(), 1);
    EXPECT_EQ(read_session(store), "s=fresh");
}

TEST_F(Keyring, ForeignSecretsAreTakenWhenUtf16AndIgnoredWhenOddLength) {
    store_with_secret_tool(utf16le("s=other"));
    EXPECT_EQ(read_session(store), "s=other");
    // Five bytes cannot be whole UTF-16 units. The count of 1 shows that this item replaced the
    // readable one, so the empty read concerns this secret.
    store_with_secret_tool("s=odd");
    ASSERT_EQ(entry_items(), 1);
    EXPECT_EQ(read_session(store), "");
}

TEST_F(Keyring, CookieOf1280CharactersIsSavedAnd1281AreRefused) {
    // 2 + 1278 = 1280 characters, the longest that is accepted; in UTF-16 that is 2560 bytes.
    const std::string longest = "s=" + std::string(1278, 'a');
    ASSERT_TRUE(save_session(store, longest).ok());
    EXPECT_EQ(read_session(store), longest);

    auto refused = save_session(store, longest + "a");
    ASSERT_FALSE(refused.ok());
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // reason after it open.
    EXPECT_EQ(refused.error().rfind("无法保存登录会话：", 0), 0u) << refused.error();
    EXPECT_EQ(read_session(store), longest);
    EXPECT_EQ(entry_items(), 1);
}

TEST_F(Keyring, DeleteRemovesTheEntryAndASecondDeleteIsHarmless) {
    ASSERT_TRUE(save_session(store, "s=1").ok());
    delete_session(store);
    EXPECT_EQ(entry_items(), 0);
    EXPECT_EQ(read_session(store), "");
    delete_session(store);
    EXPECT_TRUE(store.remove(open_session_entry()).ok());
    EXPECT_EQ(read_session(store), "");
}

// GLib's criticals and warnings of any domain, counted while a case runs.
std::atomic<int> glib_complaints{0};

// Runs on whichever thread logs, hence the atomic counter, and passes the message on so that it
// still shows in the test's output.
void count_complaint(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) ++glib_complaints;
    g_log_default_handler(domain, level, message, nullptr);
}

TEST_F(Keyring, ConcurrentSavesAndDeletesAreSerialised) {
    glib_complaints = 0;
    const GLogFunc previous = g_log_set_default_handler(count_complaint, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            // Even turns save and odd ones delete, 30 of each per thread. The threads' order is
            // open, so the case judges by GLib's messages and by the state afterwards.
            for (int i = 0; i < 60; ++i) {
                if (i % 2 == 0) (void)save_session(store, "s=" + std::to_string(t) + "x" + std::to_string(i));
                else delete_session(store);
            }
        });
    }
    // All threads must have ended before the old handler returns, or a late message would escape
    // the count.
    for (auto& thread : threads) thread.join();
    g_log_set_default_handler(previous, nullptr);
    EXPECT_EQ(glib_complaints.load(), 0);

    // The store still works as one entry afterwards.
    ASSERT_TRUE(save_session(store, "s=last").ok());
    EXPECT_EQ(read_session(store), "s=last");
    EXPECT_EQ(entry_items(), 1);
}

}  // namespace
}  // namespace tessaline
