/*
 * Opens addresses through the shell with ShellUrlOpener and checks what reaches the program
 * registered for their scheme. SetUp registers a scheme whose command starts the probe with the
 * path of a file in the sandbox. The probe runs as a process of its own, so opened() waits for
 * that file to fill. TearDown removes the registration, which would otherwise outlast the test.
 */
#include "platform/win32/opener_shell.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/native_path.hpp"
#include "support/sandbox.hpp"
#include "win32_support.hpp"

namespace tessaline::platform {
namespace {

// A URL scheme of the test's own whose handler is the probe, which writes down what it got.
// Registered through HKEY_CLASSES_ROOT, which Wine reads for the shell (it keeps the user's
// classes apart).
class Opener : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = box_.path() / "opened.txt";
        // The shell puts the address in place of %1; the quotes keep it one argument.
        const std::wstring command = test::quote_argument(test::probe_path().native()) + L" record-args " +
                                     test::quote_argument(record_.native()) + L" \"%1\"";
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"tessaline-opener-test\\shell\\open\\command", 0,
                                  nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminator, as REG_SZ data should.
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"tessaline-opener-test", 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The presence of this value marks the key as a URL scheme.
        RegSetValueExW(key, L"URL Protocol", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
        RegCloseKey(key);
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, L"tessaline-opener-test"); }

    std::string opened() {
        // The file exists before it has content, so both are awaited.
        test::pump_until([this] { return std::filesystem::exists(record_) && !test::read_file(record_).empty(); },
                         std::chrono::seconds(20));
        return test::read_file(record_);
    }

    test::Sandbox box_;
    std::filesystem::path record_;
    ShellUrlOpener opener_;
};

TEST_F(Opener, HandsTheWholeAddressToItsHandler) {
    const std::string url = "tessaline-opener-test://host/课件?a=1&b=%20c#第一";
    auto r = opener_.open_url(url);
    ASSERT_TRUE(r.ok()) << r.error();
    // The probe ends an argument with a newline, so this also shows that the address arrived as a
    // single argument.
    EXPECT_EQ(opened(), url + "\n");
}

TEST_F(Opener, AnAddressWithoutHandlerFailsWithTheSystemsText) {
    auto r = opener_.open_url("tessaline-no-such-scheme:x");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace tessaline::platform
