/*
 * Makes X.509 certificates and their keys in memory with OpenSSL and hands them on as PEM text.
 * One builder serves the CA, the server certificates signed by it and the self-signed ones; leaf
 * pairs the last two with a fresh key. A TestAuthority keeps just its two PEM strings, so issuing
 * parses them back into OpenSSL objects on each call and leaves the authority unchanged. The
 * helpers report failure as null, false or empty text, and their callers turn a missing key or
 * certificate into an error result.
 */
#include "simulator/test_authority.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

#include <boost/asio/ip/address.hpp>

namespace tessaline::sim {

namespace {

// One deleter for these OpenSSL types: the overload is picked by the pointer's type.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

constexpr long valid_before_now = 3600;
constexpr long valid_for = 30L * 24 * 3600;

Key new_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::string subject_alt_names(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        // The error code alone matters here: it is set when the name does not parse as an address.
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address(name, ec);
        if (!text.empty()) text += ",";
        text += (ec ? "DNS:" : "IP:") + name;
    }
    return text;
}

// X509_add_ext appends (-1) a copy, so the extension made here is still freed on return.
bool add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
    std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// issuer == nullptr: the certificate signs itself with its own key.
Cert make_certificate(const std::string& common_name, EVP_PKEY* key, bool authority,
                      const std::vector<std::string>& names, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    std::unique_ptr<BIGNUM, Free> serial(BN_new());
    // Versions count from zero: 2 means X.509 v3, which the extensions need.
    if (!cert || !serial || X509_set_version(cert.get(), 2) != 1) return nullptr;
    // A random serial tells apart certificates of the same issuer; 63 bits keep it within eight
    // bytes as a positive number.
    if (BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        return nullptr;
    }
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -valid_before_now);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_for);
    // Points into the certificate, which keeps ownership; entries added through it change the
    // certificate itself.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // Comes after the common name is set, because a self-signed certificate copies its own
    // finished subject as issuer.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    // The key must be in place before the extensions: "hash" below derives the subject key
    // identifier from it.
    if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    bool ok = add_extension(cert.get(), &context, NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
              add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
    if (authority) {
        ok = ok && add_extension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(cert.get(), &context, NID_key_usage, "critical,digitalSignature") &&
             add_extension(cert.get(), &context, NID_ext_key_usage, "serverAuth") &&
             add_extension(cert.get(), &context, NID_subject_alt_name, subject_alt_names(names));
    }
    // Copies the issuer's subject key identifier, and fails if the issuer has none; the CA got its
    // own from the same step above.
    if (issuer != nullptr) ok = ok && add_extension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
    // Signing comes last, since the signature covers all the fields and extensions set before.
    if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

// The data pointer refers to the BIO's own buffer, so the text is copied out before the caller
// frees the BIO.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string pem_of(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    return bio_text(bio.get());
}

// No cipher is passed, so the key is written unencrypted.
std::string private_key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    return bio_text(bio.get());
}

Key new_rsa_key(unsigned bits) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))); }

// Zero rsa_bits selects P-256; a null issuer and issuer_key make the certificate sign itself.
Result<ServerIdentity> leaf(const std::vector<std::string>& names, X509* issuer, EVP_PKEY* issuer_key, unsigned rsa_bits = 0) {
    Key key = rsa_bits == 0 ? new_key() : new_rsa_key(rsa_bits);
    if (!key) return make_error("could not make a key");
    Cert cert = make_certificate(names.empty() ? "server" : names.front(), key.get(), false, names, issuer, issuer_key);
    if (!cert) return make_error("could not make a server certificate");
    return ServerIdentity{.certificate_pem = pem_of(cert.get()), .private_key_pem = private_key_pem(key.get())};
}

}  // namespace

Result<TestAuthority> TestAuthority::create(const std::string& name) {
    Key key = new_key();
    if (!key) return make_error("could not make a key");
    Cert cert = make_certificate(name, key.get(), true, {}, nullptr, nullptr);
    if (!cert) return make_error("could not make the CA certificate");
    TestAuthority authority;
    authority.certificate_pem_ = pem_of(cert.get());
    authority.private_key_pem_ = private_key_pem(key.get());
    return authority;
}

Result<void> TestAuthority::write_certificate(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << certificate_pem_;
    // Closing flushes the buffer, so the check below also catches a write that fails only then, as
    // well as a failed open.
    out.close();
    if (!out) return make_error("could not write " + file.string());
    return success();
}

Result<ServerIdentity> TestAuthority::issue(const std::vector<std::string>& names) const { return issue_rsa(0, names); }

Result<ServerIdentity> TestAuthority::issue_rsa(unsigned bits, const std::vector<std::string>& names) const {
    // These BIOs read the member strings in place, without a copy.
    Bio cert_bio(BIO_new_mem_buf(certificate_pem_.data(), static_cast<int>(certificate_pem_.size())));
    Bio key_bio(BIO_new_mem_buf(private_key_pem_.data(), static_cast<int>(private_key_pem_.size())));
    Cert cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    Key key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert || !key) return make_error("could not read the CA");
    return leaf(names, cert.get(), key.get(), bits);
}

Result<ServerIdentity> self_signed_identity(const std::vector<std::string>& names) { return leaf(names, nullptr, nullptr); }

}  // namespace tessaline::sim
