#pragma once

// The sign-in cookie's entry in the user's credential store: its identity, the form of its
// secret (UTF-16LE, at most 2,560 bytes) and the operations on it. The store is a platform
// service behind SecretStore; every call blocks until the store answers (an unlock prompt may
// wait for minutes), so none is made while the Shared lock is held, and the runtime's tasks
// make them through Runtime::run_blocking, never on a worker.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/secret_store.hpp"

namespace tessaline {

inline constexpr std::string_view session_service_name = "Tessaline Desktop Lite";
inline constexpr std::string_view session_account_name = "activation-session";
// Bytes of the encoded secret the entry may hold: 1,280 UTF-16 code units.
inline constexpr std::size_t session_secret_limit = 2560;
inline constexpr std::string_view session_save_error_prefix = "无法保存登录会话：";

// Names the entry; it touches no store.
[[nodiscard]] SessionEntry open_session_entry();

// Writes the cookie as the entry's secret; fails with "无法保存登录会话：{}" and the store's text,
// leaving any previous entry in place.
[[nodiscard]] Result<void> save_session(SecretStore& store, std::string_view cookie);

// Removes the entry; every failure is ignored.
void delete_session(SecretStore& store);

// Removes the entry unless it holds a cookie other than `cookie`, so that the refusal of an old
// cookie never takes a newer sign-in's entry with it; every failure is ignored. The entry's
// saves, removals and this test are done one at a time.
void delete_session_of(SecretStore& store, std::string_view cookie);

// The cookie saved by the last sign-in, read once at start-up. Anything wrong (no entry, the
// store failing, a secret that is not UTF-16LE) gives the empty string, i.e. no cookie.
[[nodiscard]] std::string read_session(SecretStore& store);

}  // namespace tessaline
