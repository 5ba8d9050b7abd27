#include "net/trusted_roots.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace tessaline::net {

// OpenSSL's default paths are not read here: in a mingw build they name a folder under the
// drive's root, which any user of the machine may create.
void trust_system_roots(boost::asio::ssl::context& context) {
    X509_STORE* const trusted = SSL_CTX_get_cert_store(context.native_handle());
    const HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (roots == nullptr) return;  // nothing trusted: every connection fails its verification
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* const x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x509 == nullptr) continue;
        X509_STORE_add_cert(trusted, x509);
        X509_free(x509);
    }
    CertCloseStore(roots, 0);
}

}  // namespace tessaline::net
