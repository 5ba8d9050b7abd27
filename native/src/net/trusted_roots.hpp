#pragma once

// The certificate authorities that TLS connections trust: the system's own.

#include <boost/asio/ssl/context.hpp>

namespace tessaline::net {

// Linux: OpenSSL's default verify paths (the system bundle, or the file that SSL_CERT_FILE
// names). Windows: the certificates of the system's ROOT store, where OpenSSL's default paths
// name no file at all.
void trust_system_roots(boost::asio::ssl::context& context);

}  // namespace tessaline::net
