#include "platform/win32/opener_shell.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "base/win32_text.hpp"

namespace tessaline::platform {

Result<void> ShellUrlOpener::open_url(const std::string& url) {
    // The shell may hand the address to a handler through COM; it asks for an apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring address = win32::wide(url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No dialog of the shell's own: a failure is reported to the page instead.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = address.c_str();
    info.nShow = SW_SHOWNORMAL;
    const bool ok = ShellExecuteExW(&info) != FALSE;
    const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (!ok) return make_error(win32::error_text(err));
    return success();
}

}  // namespace tessaline::platform
