/*
 * Loads OpenSSL's default verify paths into the context; a failure throws.
 */
#include "net/trusted_roots.hpp"

namespace tessaline::net {

void trust_system_roots(boost::asio::ssl::context& context) { context.set_default_verify_paths(); }

}  // namespace tessaline::net
