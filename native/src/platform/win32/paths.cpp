/*
 * Asks the shell for the roaming application-data folder and appends the identifier; a failed
 * lookup returns the text for its HRESULT.
 */
#include "platform/win32/paths.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/native_path.hpp"
#include "base/win32_text.hpp"
#include "identity.hpp"

namespace tessaline::platform {

Result<std::filesystem::path> app_data_dir() {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(hr)) {
        if (folder != nullptr) CoTaskMemFree(folder);
        return make_error(win32::error_text(static_cast<std::uint32_t>(hr)));
    }
    // The path copies the string, so the shell's buffer can be freed next.
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return path / path_from_utf8(identity::identifier);
}

}  // namespace tessaline::platform
