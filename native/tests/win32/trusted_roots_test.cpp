// HTTPS on Windows trusts the system's ROOT store: OpenSSL's own default paths name no file
// there, so without it every connection failed its verification.
#include "net/trusted_roots.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "service/api.hpp"
#include "simulator/root_store_win32.hpp"
#include "simulator/simulator.hpp"
#include "simulator/test_authority.hpp"

namespace tessaline {
namespace {

std::set<std::string> der_certificates(X509_STORE* store) {
    std::set<std::string> found;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert == nullptr) continue;
        unsigned char* der = nullptr;
        const int n = i2d_X509(cert, &der);
        if (n > 0) found.emplace(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
    }
    return found;
}

std::set<std::string> root_store_certificates() {
    std::set<std::string> found;
    const HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
        found.emplace(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    CertCloseStore(roots, 0);
    return found;
}

class SystemRoots : public ::testing::Test {
protected:
    void SetUp() override { _wputenv_s(L"SSL_CERT_FILE", L""); }
};

TEST_F(SystemRoots, EveryCertificateOfTheRootStoreIsTrusted) {
    const auto before = root_store_certificates();
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    net::trust_system_roots(context);
    const auto trusted = der_certificates(SSL_CTX_get_cert_store(context.native_handle()));
    // Other test programs put their own authority in and take it out meanwhile: what the
    // store held throughout counts.
    std::size_t checked = 0;
    for (const auto& root : root_store_certificates()) {
        if (before.count(root) == 0) continue;
        EXPECT_EQ(trusted.count(root), 1u);
        ++checked;
    }
    EXPECT_GT(checked, 0u);  // Wine mirrors the authorities of the machine it runs on
}

service::ApiResult get_menu(const std::string& base_url) {
    boost::asio::io_context io;
    std::optional<service::ApiResult> result;
    boost::asio::co_spawn(io,
                          service::api_request(base_url, {.method = service::Method::get,
                                                          .path = "/api/desktop/menu",
                                                          .cookie = "",
                                                          .body = std::nullopt}),
                          [&](std::exception_ptr failure, service::ApiResult value) {
                              if (!failure) result = std::move(value);
                          });
    io.run();
    if (!result) return service::ApiError{.status = std::nullopt, .message = "api_request threw"};
    return std::move(*result);
}

TEST_F(SystemRoots, AServiceWhoseAuthorityTheUserTrustsIsReached) {
    auto authority = sim::TestAuthority::create("Tessaline Root Store Test CA");
    ASSERT_TRUE(authority.ok()) << authority.error();
    sim::Simulator sim(authority->issue().value());
    ASSERT_TRUE(sim.start().ok());

    const auto untrusted = get_menu(sim.base_url());
    ASSERT_TRUE(std::holds_alternative<service::ApiError>(untrusted));
    EXPECT_NE(std::get<service::ApiError>(untrusted).message.find("certificate verify failed"), std::string::npos)
        << std::get<service::ApiError>(untrusted).message;

    ASSERT_TRUE(sim::add_to_root_store(authority->certificate_pem()));
    const auto trusted = get_menu(sim.base_url());
    sim::remove_from_root_store(authority->certificate_pem());
    // An answer of the service, whatever its status: the connection was verified.
    const auto* error = std::get_if<service::ApiError>(&trusted);
    EXPECT_TRUE(error == nullptr || error->status.has_value()) << error->message;
}

}  // namespace
}  // namespace tessaline
