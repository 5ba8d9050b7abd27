#pragma once

// The public root certificate authorities that the Windows build trusts, compiled in: Debian's
// ca-certificates set (Mozilla's), as PEM, generated when the program is built.

#include <span>
#include <string_view>

namespace tessaline::net {

[[nodiscard]] std::span<const std::string_view> public_root_certificates();

}  // namespace tessaline::net
