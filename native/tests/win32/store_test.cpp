// desktop.json saved while another program holds it open, as indexers, virus scanners and
// editors do: Windows refuses to replace a file that is open without delete sharing.
#include "app/shared.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"

namespace tessaline {
namespace {

struct Opened {
    HANDLE h;
    ~Opened() { close(); }
    void close() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

class HeldStore : public ::testing::Test {
protected:
    void SetUp() override {
        state.storePath = box.path() / "data" / "desktop.json";
        state.store.deviceName = "first";
        ASSERT_TRUE(save_store(state).ok());
        state.store.deviceName = "second";
    }
    Opened open_by_another_program(DWORD sharing) {
        return Opened{CreateFileW(state.storePath.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr)};
    }
    StoreData saved() { return load_store(state.storePath); }

    test::Sandbox box;
    SharedState state;
};

// Renames with POSIX semantics (Windows 10 1607 and later, NTFS); Wine 8 has none.
bool posix_renames() {
    test::Sandbox box;
    const auto file = box.path() / "probe";
    test::write_file(file, "x");
    const HANDLE h = CreateFileW(file.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::wstring target = (box.path() / "renamed").native();
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    const bool ok = SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info,
                                               static_cast<DWORD>(buffer.size())) != FALSE;
    CloseHandle(h);
    return ok;
}

TEST_F(HeldStore, SavesWhileAReaderSharesDeletion) {
    if (!posix_renames()) GTEST_SKIP() << "no renames with POSIX semantics here";
    Opened reader = open_by_another_program(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    auto r = save_store(state);
    ASSERT_TRUE(r.ok()) << r.error();
    reader.close();
    EXPECT_EQ(saved().deviceName, "second");
}

TEST_F(HeldStore, WaitsOutAReaderThatLetsGoSoon) {
    Opened reader = open_by_another_program(FILE_SHARE_READ);
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    std::thread release([&reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reader.close();
    });
    auto r = save_store(state);
    release.join();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(saved().deviceName, "second");
}

TEST_F(HeldStore, AReaderThatKeepsItFailsTheSaveAndLeavesBothFiles) {
    Opened reader = open_by_another_program(FILE_SHARE_READ);
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    auto r = save_store(state);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    reader.close();
    EXPECT_EQ(saved().deviceName, "first");
    EXPECT_NE(test::read_file(store_temp_path(state.storePath)).find("second"), std::string::npos);
}

}  // namespace
}  // namespace tessaline
