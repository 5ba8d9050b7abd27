#pragma once

// The credential store of Windows: the Credential Manager of the current user. An entry is the
// generic credential named by its target, with the account as its user name, kept across
// sign-ins (CRED_PERSIST_ENTERPRISE); its secret holds the bytes as given, which the entry's
// own rules keep within Windows' limit of 2,560 bytes.

#include "platform/secret_store.hpp"

namespace tessaline::platform {

class CredentialManagerStore final : public SecretStore {
public:
    [[nodiscard]] Result<void> write(const SessionEntry& entry, std::string_view secret) override;
    [[nodiscard]] Result<std::optional<std::string>> read(const SessionEntry& entry) override;
    [[nodiscard]] Result<void> remove(const SessionEntry& entry) override;
};

}  // namespace tessaline::platform
