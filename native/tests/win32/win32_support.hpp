#pragma once

// For the Win32 tests: starting the probe program, pumping the test thread's messages.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/win32_text.hpp"

namespace tessaline::test {

// The build names files by their Unix paths; under Wine those live on drive Z:.
inline std::filesystem::path windows_path(const std::string& unix_path) {
    if (unix_path.empty() || unix_path[0] != '/') return win32::wide(unix_path);
    std::wstring path = L"Z:" + win32::wide(unix_path);
    for (auto& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

inline std::filesystem::path probe_path() { return windows_path(TESSALINE_WIN32_PROBE); }

// One argument of a command line, quoted as CommandLineToArgvW reads it back.
inline std::wstring quote_argument(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

// Runs the probe with the arguments in the folder; its exit code, or -1 when it did not end.
inline int run_probe(const std::vector<std::string>& args, const std::filesystem::path& folder,
                     const std::function<void()>& while_waiting = {}) {
    std::wstring command = quote_argument(probe_path().native());
    for (const auto& a : args) command += L" " + quote_argument(win32::wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
        return -1;
    }
    CloseHandle(pi.hThread);
    DWORD code = static_cast<DWORD>(-1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (while_waiting) while_waiting();
        if (MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, 20, QS_ALLINPUT) == WAIT_OBJECT_0) {
            GetExitCodeProcess(pi.hProcess, &code);
            break;
        }
    }
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// Dispatches the thread's messages until the condition holds or the time is up.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

inline void pump_for(std::chrono::milliseconds span) {
    (void)pump_until([] { return false; }, span);
}

}  // namespace tessaline::test
