/*
 * Checks that app_data_dir() is the APPDATA folder with the application's identifier as its last
 * part.
 */
#include "platform/win32/paths.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessaline::platform {
namespace {

TEST(AppDataDir, TheRoamingFolderJoinedWithTheIdentifier) {
    auto dir = app_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir->filename().native(), L"com.morvenhal.tessaline.desktop.lite");
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    ASSERT_NE(appdata, nullptr);
    // Compares the folders themselves, not their spelling, so both must exist.
    EXPECT_TRUE(std::filesystem::equivalent(dir->parent_path(), appdata));
}

}  // namespace
}  // namespace tessaline::platform
