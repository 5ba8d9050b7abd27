#pragma once

// The certificate authorities that TLS connections trust: a set of public roots.

#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/result.hpp"

namespace tessaline::net {

// Linux: OpenSSL's default verify paths, the distribution's bundle (Debian: Mozilla's set).
// Windows: exactly the same public set compiled into the program (net/public_roots.hpp); neither
// the system's certificate stores nor OpenSSL's default paths, which in a mingw build name a
// folder that any user of the machine may create.
void trust_system_roots(boost::asio::ssl::context& context);

#ifdef TESSALINE_TRUST_TEST_HOOK
// Windows test builds only (the program has no such hook): contexts made from now on also
// trust this authority, given as PEM, until the tests forget it again.
namespace test_trust {
[[nodiscard]] Result<void> add_authority(std::string_view pem);
void forget_authorities();
}  // namespace test_trust
#endif

}  // namespace tessaline::net
