#include "platform/win32/autostart_run_key.hpp"

#include <windows.h>

#include <array>

#include "base/win32_text.hpp"
#include "identity.hpp"

namespace tessaline::platform {
namespace {

// The first byte 2 reads as "enabled" (3 is a user's "disabled", with the time after it).
constexpr std::array<BYTE, 12> approved_enabled{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h != nullptr) RegCloseKey(h);
    }
};

Result<void> set_value(const wchar_t* subkey, const std::wstring& name, DWORD type, const BYTE* data, DWORD size) {
    Key key;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key.h, nullptr);
    if (rc != ERROR_SUCCESS) return make_error(win32::error_text(static_cast<std::uint32_t>(rc)));
    rc = RegSetValueExW(key.h, name.c_str(), 0, type, data, size);
    if (rc != ERROR_SUCCESS) return make_error(win32::error_text(static_cast<std::uint32_t>(rc)));
    return success();
}

// A value, or the key above it, that is not there is the state asked for.
Result<void> delete_value(const wchar_t* subkey, const std::wstring& name) {
    Key key;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, KEY_SET_VALUE, &key.h);
    if (rc == ERROR_FILE_NOT_FOUND) return success();
    if (rc != ERROR_SUCCESS) return make_error(win32::error_text(static_cast<std::uint32_t>(rc)));
    rc = RegDeleteValueW(key.h, name.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        return make_error(win32::error_text(static_cast<std::uint32_t>(rc)));
    }
    return success();
}

}  // namespace

Result<std::filesystem::path> running_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return make_error(win32::last_error_text());
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return make_error(win32::error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

RunKeyAutoStart::RunKeyAutoStart(std::wstring value_name, Result<std::filesystem::path> executable)
    : value_name_(std::move(value_name)), executable_(std::move(executable)) {}

RunKeyAutoStart RunKeyAutoStart::for_running_program() {
    return RunKeyAutoStart(win32::wide(identity::product_name), running_executable());
}

Result<void> RunKeyAutoStart::enable() {
    if (!executable_) return make_error(executable_.error());
    // Quoted: the path may hold spaces ("C:\Program Files\...").
    const std::wstring command = L"\"" + executable_->native() + L"\"";
    const auto* data = reinterpret_cast<const BYTE*>(command.c_str());
    const auto size = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    // The approval first: alone it starts nothing, so when the second write fails the Run
    // value is as it was.
    if (auto r = set_value(startup_approved_key, value_name_, REG_BINARY, approved_enabled.data(),
                           static_cast<DWORD>(approved_enabled.size()));
        !r) {
        return r;
    }
    return set_value(run_key, value_name_, REG_SZ, data, size);
}

Result<void> RunKeyAutoStart::disable() {
    if (auto r = delete_value(run_key, value_name_); !r) return r;
    return delete_value(startup_approved_key, value_name_);
}

}  // namespace tessaline::platform
