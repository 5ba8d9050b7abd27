/*
 * Checks switching the start at sign-in on and off against the real registry of the current user.
 * enable writes two values under the same name, the command in the Run key and the approval beside
 * it, and disable removes both. The tests read the registry directly, so they do not rely on the
 * class to judge itself.
 */
#include "platform/win32/autostart_run_key.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tessaline::platform {
namespace {

// Must equal the name for_running_program uses, or value() would look in the wrong place.
const std::wstring name = L"Tessaline Desktop Lite";

// Asks for the size first and then reads. A missing value gives nullopt, and the type is reported
// through the pointer if one is passed.
std::optional<std::vector<BYTE>> value(const wchar_t* key, DWORD* type = nullptr) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::vector<BYTE> data(size);
    if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, type, data.data(), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(size);
    return data;
}

// Registry strings are stored with their terminator, which has to go before comparing.
std::wstring as_text(const std::vector<BYTE>& data) {
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

const std::vector<BYTE> enabled{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class RunKey : public ::testing::Test {
protected:
    // Relies on disable succeeding when nothing is set.
    void SetUp() override { ASSERT_TRUE(entry.disable().ok()); }
    void TearDown() override { (void)entry.disable(); }
    RunKeyAutoStart entry = RunKeyAutoStart::for_running_program();
};

TEST_F(RunKey, OnStartsThisExecutableByItsFullPathApproved) {
    ASSERT_TRUE(entry.enable().ok());
    DWORD type = 0;
    const auto run = value(run_key, &type);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(as_text(*run), L"\"" + running_executable()->native() + L"\"");
    EXPECT_EQ(value(startup_approved_key, &type), enabled);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
}

TEST_F(RunKey, OnAgainAfterTheUserDisabledItInTheTaskManager) {
    ASSERT_TRUE(entry.enable().ok());
    const std::vector<BYTE> disabled{3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
    HKEY key = nullptr;
    // Opening does not create the key; the enable above has done that.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, startup_approved_key, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegSetValueExW(key, name.c_str(), 0, REG_BINARY, disabled.data(), static_cast<DWORD>(disabled.size()));
    RegCloseKey(key);
    ASSERT_TRUE(entry.enable().ok());
    EXPECT_EQ(value(startup_approved_key), enabled);
}

TEST_F(RunKey, OffRemovesBothValuesAndIsFineWhenAlreadyOff) {
    ASSERT_TRUE(entry.enable().ok());
    ASSERT_TRUE(entry.disable().ok());
    EXPECT_FALSE(value(run_key).has_value());
    EXPECT_FALSE(value(startup_approved_key).has_value());
    EXPECT_TRUE(entry.disable().ok());
}

TEST_F(RunKey, PathsWithSpacesAndChineseNames) {
    // Uses the same name as entry, so TearDown removes its value too.
    RunKeyAutoStart other(name, std::filesystem::path(L"C:\\Program Files\\塔岚\\tessaline desktop.exe"));
    ASSERT_TRUE(other.enable().ok());
    EXPECT_EQ(as_text(*value(run_key)), L"\"C:\\Program Files\\塔岚\\tessaline desktop.exe\"");
}

TEST_F(RunKey, AnExecutableThatCouldNotBeFoundFailsToSwitchOn) {
    // The constructor takes the error in place of a path and enable hands it on, writing nothing.
    RunKeyAutoStart broken(name, make_error("no executable"));
    auto r = broken.enable();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no executable");
    EXPECT_FALSE(value(run_key).has_value());
}

}  // namespace
}  // namespace tessaline::platform
