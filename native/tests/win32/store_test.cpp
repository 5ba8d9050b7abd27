// desktop.json saved while another program holds it open, as indexers, virus scanners and
// editors do: Windows refuses to replace a file that is open without delete sharing.
#include "app/shared.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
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

constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

FILE_RENAME_INFO* rename_info(std::vector<unsigned char>& buffer, const std::wstring& target, DWORD flags) {
    buffer.assign(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = flags;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    return info;
}

// Renames with POSIX semantics (Windows 10 1607 and later, NTFS); Wine 8 has none.
bool posix_renames() {
    test::Sandbox box;
    const auto file = box.path() / "probe";
    test::write_file(file, "x");
    const HANDLE h = CreateFileW(file.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<unsigned char> buffer;
    auto* info = rename_info(buffer, (box.path() / "renamed").native(),
                             FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS);
    const bool ok = SetFileInformationByHandle(h, file_rename_info_ex, info, static_cast<DWORD>(buffer.size())) != FALSE;
    CloseHandle(h);
    return ok;
}

// Points this program's imports of `function` from `dll` at `replacement`; the address they had.
void* patch_import(const char* dll, const char* function, void* replacement) {
    auto* const base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    void* previous = nullptr;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
        const auto* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
            DWORD protection = 0;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection);
            if (previous == nullptr) previous = reinterpret_cast<void*>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
        }
    }
    return previous;
}

using SetFileInformation = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
SetFileInformation system_set_file_information = nullptr;

BOOL rename_by_handle(HANDLE file, const std::wstring& target) {
    std::vector<unsigned char> buffer;
    auto* info = rename_info(buffer, target, 0);
    return system_set_file_information(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
}

// FileRenameInfoEx with FILE_RENAME_FLAG_POSIX_SEMANTICS as Windows 10 carries it out on NTFS:
// the name is taken over at once even while the replaced file is open (with delete sharing),
// and whoever has that file open keeps reading what they opened until they close it. Made of
// what Wine has: the replaced file moves aside and is deleted (its readers keep it), then the
// file takes the name. Every other call goes to the system.
BOOL WINAPI posix_rename_volume(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
    const auto* info = static_cast<const FILE_RENAME_INFO*>(data);
    if (kind != file_rename_info_ex || (info->Flags & FILE_RENAME_FLAG_POSIX_SEMANTICS) == 0) {
        return system_set_file_information(file, kind, data, size);
    }
    const std::wstring target(info->FileName, info->FileNameLength / sizeof(wchar_t));
    const HANDLE replaced = CreateFileW(target.c_str(), DELETE | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (replaced != INVALID_HANDLE_VALUE) {
        static int aside = 0;
        FILE_DISPOSITION_INFO gone{TRUE};
        const bool freed = (info->Flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS) != 0 &&
                           rename_by_handle(replaced, target + L".replaced-" + std::to_wstring(++aside)) &&
                           system_set_file_information(replaced, FileDispositionInfo, &gone, sizeof gone);
        CloseHandle(replaced);
        if (!freed) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
    }
    return rename_by_handle(file, target);
}

// The store on such a volume: the program's calls go to posix_rename_volume where the system
// has no POSIX renames of its own (Wine), to the system where it has.
class PosixRenameVolume : public HeldStore {
protected:
    void SetUp() override {
        if (!posix_renames()) {
            system_set_file_information = reinterpret_cast<SetFileInformation>(
                patch_import("kernel32.dll", "SetFileInformationByHandle", reinterpret_cast<void*>(&posix_rename_volume)));
            ASSERT_NE(system_set_file_information, nullptr);
        }
        HeldStore::SetUp();
    }
    void TearDown() override {
        if (system_set_file_information != nullptr) {
            (void)patch_import("kernel32.dll", "SetFileInformationByHandle",
                               reinterpret_cast<void*>(system_set_file_information));
            system_set_file_information = nullptr;
        }
    }
};

TEST_F(PosixRenameVolume, SavesWhileAReaderSharesDeletionAndTheReaderKeepsWhatItOpened) {
    Opened reader = open_by_another_program(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    auto r = save_store(state);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(saved().deviceName, "second");
    char buffer[256] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(reader.h, buffer, sizeof buffer - 1, &n, nullptr));
    EXPECT_NE(std::string(buffer, n).find("first"), std::string::npos) << std::string(buffer, n);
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
