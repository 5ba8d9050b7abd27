#pragma once

// The credential store of a freedesktop.org desktop: the Secret Service (the user's keyring)
// through libsecret's blocking calls. An entry is the item whose attributes "service",
// "account" and "target" match; it is labelled with the target, kept in the default collection,
// and its secret holds the bytes as given ("application/octet-stream").

#include <memory>

#include "platform/secret_store.hpp"

namespace tessaline::platform {

// Every call of the program into the Secret Service is made on one thread of the store's own,
// one after the other: libsecret's synchronous calls made from several threads at once on the
// shared service object trip over each other's replies. The caller waits for its turn and the
// answer, holding no lock of its own.
class LibsecretStore final : public SecretStore {
public:
    LibsecretStore();
    ~LibsecretStore() override;
    LibsecretStore(const LibsecretStore&) = delete;
    LibsecretStore& operator=(const LibsecretStore&) = delete;

    [[nodiscard]] Result<void> write(const SessionEntry& entry, std::string_view secret) override;
    [[nodiscard]] Result<std::optional<std::string>> read(const SessionEntry& entry) override;
    [[nodiscard]] Result<void> remove(const SessionEntry& entry) override;

private:
    struct Lane;
    std::unique_ptr<Lane> lane_;
};

}  // namespace tessaline::platform
