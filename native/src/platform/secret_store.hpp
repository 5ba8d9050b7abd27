#pragma once

// The user's credential store: entries named by service, account and target, each holding one
// secret. Every call blocks until the store answers (an unlock prompt may wait for minutes).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaline {

struct SessionEntry {
    std::string service;
    std::string account;
    // "{account}.{service}"; also the entry's label.
    std::string target;

    bool operator==(const SessionEntry&) const = default;
};

// One entry at a time. Error texts are the store's own.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Creates the entry or replaces the one already there; on failure the old one stays.
    [[nodiscard]] virtual Result<void> write(const SessionEntry& entry, std::string_view secret) = 0;
    // Nothing when no such entry exists.
    [[nodiscard]] virtual Result<std::optional<std::string>> read(const SessionEntry& entry) = 0;
    // Removing an entry that does not exist succeeds.
    [[nodiscard]] virtual Result<void> remove(const SessionEntry& entry) = 0;
};

}  // namespace tessaline
