/*
 * Fills a TLS context's certificate store from PEM text compiled into the program. The text is
 * parsed on first use into a list that later contexts share, and each store takes its own
 * references to the certificates. Test builds add a second list, guarded by a mutex, after it.
 */
#include "net/trusted_roots.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "net/public_roots.hpp"

#ifdef TESSALINE_TRUST_TEST_HOOK
#include <mutex>
#endif

namespace tessaline::net {
namespace {

// Reads the first certificate in the text. The caller owns the result; null means that none could
// be read.
X509* parse_pem(std::string_view pem) {
    BIO* const bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    X509* const cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// Parsed once, kept for the life of the process: every request makes a context of its own.
const std::vector<X509*>& public_roots() {
    static const std::vector<X509*> roots = [] {
        std::vector<X509*> parsed;
        for (const std::string_view pem : public_root_certificates()) {
            if (X509* const cert = parse_pem(pem)) parsed.push_back(cert);
        }
        return parsed;
    }();
    return roots;
}

#ifdef TESSALINE_TRUST_TEST_HOOK
std::mutex test_authorities_mutex;
std::vector<X509*> test_authorities;  // guarded by test_authorities_mutex
#endif

}  // namespace

void trust_system_roots(boost::asio::ssl::context& context) {
    X509_STORE* const trusted = SSL_CTX_get_cert_store(context.native_handle());
    // The store takes a reference of its own, so the shared list keeps its certificates when the
    // context goes.
    for (X509* const root : public_roots()) X509_STORE_add_cert(trusted, root);
#ifdef TESSALINE_TRUST_TEST_HOOK
    std::lock_guard lock(test_authorities_mutex);
    for (X509* const authority : test_authorities) X509_STORE_add_cert(trusted, authority);
#endif
}

#ifdef TESSALINE_TRUST_TEST_HOOK
namespace test_trust {

Result<void> add_authority(std::string_view pem) {
    X509* const cert = parse_pem(pem);
    if (cert == nullptr) return make_error("not a PEM certificate");
    std::lock_guard lock(test_authorities_mutex);
    test_authorities.push_back(cert);
    return success();
}

void forget_authorities() {
    std::lock_guard lock(test_authorities_mutex);
    // This drops the list's reference; contexts made earlier still hold theirs.
    for (X509* const cert : test_authorities) X509_free(cert);
    test_authorities.clear();
}

}  // namespace test_trust
#endif

}  // namespace tessaline::net
