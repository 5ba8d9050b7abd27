#pragma once

// The credential store of a freedesktop.org desktop: the Secret Service (the user's keyring)
// through libsecret's blocking calls. An entry is the item whose attributes "service",
// "account" and "target" match; it is labelled with the target, kept in the default collection,
// and its secret holds the bytes as given ("application/octet-stream").

#include "app/session_entry.hpp"

namespace tessaline::platform {

class LibsecretStore final : public SecretStore {
public:
    [[nodiscard]] Result<void> write(const SessionEntry& entry, std::string_view secret) override;
    [[nodiscard]] Result<std::optional<std::string>> read(const SessionEntry& entry) override;
    [[nodiscard]] Result<void> remove(const SessionEntry& entry) override;
};

}  // namespace tessaline::platform
