/*
 * Keeps one secret per entry as a generic credential in the Windows Credential Manager. The three
 * methods share no state: each converts the entry's target to UTF-16 and makes one system call
 * with it, so an entry is found again only under the same target. Failures come back as the
 * system's error text, but an absent credential is not a failure for read() or remove().
 */
#include "platform/win32/credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <vector>

#include "base/win32_text.hpp"

namespace tessaline::platform {
namespace {

// CRED_MAX_CREDENTIAL_BLOB_SIZE of Windows (5 × 512); mingw-w64's header still has 512.
constexpr std::size_t blob_limit = 5 * 512;

}  // namespace

Result<void> CredentialManagerStore::write(const SessionEntry& entry, std::string_view secret) {
    // Checked before Windows is asked, so the text names the limit.
    if (secret.size() > blob_limit) return make_error("凭据超过 Windows 的 " + std::to_string(blob_limit) + " 字节上限");
    // The structure takes non-const pointers, so these strings and the blob are named locals that
    // live until CredWriteW returns.
    std::wstring target = win32::wide(entry.target);
    std::wstring user = win32::wide(entry.account);
    std::vector<BYTE> blob(secret.begin(), secret.end());

    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    if (!CredWriteW(&credential, 0)) return make_error(win32::last_error_text());
    return success();
}

// An absent credential gives an empty optional, while a stored empty secret gives an empty string;
// callers can tell the two apart.
Result<std::optional<std::string>> CredentialManagerStore::read(const SessionEntry& entry) {
    const std::wstring target = win32::wide(entry.target);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        const DWORD err = GetLastError();
        if (err == ERROR_NOT_FOUND) return std::optional<std::string>{};
        return make_error(win32::error_text(err));
    }
    std::string secret;
    if (credential->CredentialBlob != nullptr) {
        // The explicit length keeps zero bytes inside the secret, and the copy is made before
        // CredFree releases the block.
        secret.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    }
    CredFree(credential);
    return std::optional<std::string>(std::move(secret));
}

Result<void> CredentialManagerStore::remove(const SessionEntry& entry) {
    const std::wstring target = win32::wide(entry.target);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD err = GetLastError();
        // Removing what is not there counts as success, so the call can be repeated.
        if (err != ERROR_NOT_FOUND) return make_error(win32::error_text(err));
    }
    return success();
}

}  // namespace tessaline::platform
