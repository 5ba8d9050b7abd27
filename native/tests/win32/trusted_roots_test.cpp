// TLS on Windows trusts exactly the public roots compiled into the program: not the user's ROOT
// store (Windows fills it lazily, and anything the user or another program puts there would be
// trusted), not OpenSSL's default paths (a folder any user of the machine may create).
#include "net/trusted_roots.hpp"

#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "net/public_roots.hpp"
#include "service/api.hpp"
#include "simulator/root_store_win32.hpp"
#include "simulator/simulator.hpp"
#include "simulator/test_authority.hpp"
#include "support/sandbox.hpp"
#include "win32_support.hpp"

namespace tessaline {
namespace {

// Passing a null pointer makes i2d_X509 allocate the buffer itself, so it must be released with
// OPENSSL_free. A failed encoding returns zero or less and gives an empty string.
std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string bytes = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)) : std::string();
    OPENSSL_free(der);
    return bytes;
}

// Keys each certificate by its DER bytes, so two stores compare by content, not by pointer or
// order. The objects are borrowed from the store and must not be freed here.
std::set<std::string> der_certificates(X509_STORE* store) {
    std::set<std::string> found;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // A store can also hold revocation lists; for those the getter returns null and the entry
        // is passed over.
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) found.insert(der_of(cert));
    }
    return found;
}

// The certificates of the folder the build took them from, read now.
std::set<std::string> package_certificates() {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(test::windows_path(TESSALINE_PUBLIC_ROOTS))) {
        if (entry.path().extension() != ".crt") continue;
        const std::string pem = test::read_file(entry.path());
        // The BIO reads straight from the string's memory without copying it, so pem has to
        // outlive the BIO.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // One read takes the first certificate of a file; further ones in the same file would not
        // be counted.
        if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            found.insert(der_of(cert));
            X509_free(cert);
        }
        BIO_free(bio);
    }
    return found;
}

// The store belongs to the context and goes away with it, which is why the result holds copied
// bytes.
std::set<std::string> trusted_by_a_new_context() {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    net::trust_system_roots(context);
    return der_certificates(SSL_CTX_get_cert_store(context.native_handle()));
}

TEST(PublicRoots, ExactlyTheCertificatesOfTheCaPackage) {
    const auto expected = package_certificates();
    // Guards the comparisons below: a wrong or nearly empty folder stops the test here.
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(net::public_root_certificates().size(), expected.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the raw DER bytes on a mismatch.
    EXPECT_TRUE(trusted_by_a_new_context() == expected);
}

// Makes one blocking request: the coroutine runs on a private io_context, and run() returns once
// no work is left. The handler can capture result by reference since it runs inside that call.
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
    // An exception becomes an error without a status, so reached() counts it as no answer.
    if (!result) return service::ApiError{.status = std::nullopt, .message = "api_request threw"};
    return std::move(*result);
}

// An answer of the service, whatever its status: the connection was verified.
bool reached(const service::ApiResult& result) {
    // An error with status 401 still counts as reached, because an HTTP status can only arrive
    // after the handshake; an error without one does not.
    const auto* error = std::get_if<service::ApiError>(&result);
    return error == nullptr || error->status.has_value();
}

std::string message_of(const service::ApiResult& result) {
    const auto* error = std::get_if<service::ApiError>(&result);
    return error == nullptr ? "(an answer)" : error->message;
}

// A service whose certificate an authority of its own signed, as a stranger on the network
// (or a proxy that intercepts TLS) would present one.
class ElsewhereAuthority : public ::testing::Test {
protected:
    void SetUp() override {
        auto authority = sim::TestAuthority::create("Tessaline Elsewhere Test CA");
        ASSERT_TRUE(authority.ok()) << authority.error();
        authority_.emplace(std::move(*authority));
        sim_.emplace(authority_->issue().value());
        ASSERT_TRUE(sim_->start().ok());
    }
    // Runs after each case of the loop below as well as at the end of a test, so it must bear
    // repeating. It leaves the simulator and the authority in place for the next case. An empty
    // value removes the variable from the environment.
    void TearDown() override {
        sim::remove_from_root_store(authority_->certificate_pem());
        _wputenv_s(L"SSL_CERT_FILE", L"");
        _wputenv_s(L"SSL_CERT_DIR", L"");
        net::test_trust::forget_authorities();
    }

    test::Sandbox box_;
    std::optional<sim::TestAuthority> authority_;
    std::optional<sim::Simulator> sim_;
};

TEST_F(ElsewhereAuthority, IsTrustedNeitherFromTheRootStoreNorFromOpenSslsDefaultPaths) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas capture nothing and get the authority and
        // folder as arguments.
        void (*place)(const sim::TestAuthority&, const std::filesystem::path& folder);
    };
    const Case cases[] = {
        {"the current user's ROOT store",
         [](const sim::TestAuthority& a, const std::filesystem::path&) {
             // A failed ASSERT in these lambdas returns from the lambda alone; the failure is
             // recorded and the loop goes on.
             ASSERT_TRUE(sim::add_to_root_store(a.certificate_pem()));
         }},
        {"the file SSL_CERT_FILE names",
         [](const sim::TestAuthority& a, const std::filesystem::path& folder) {
             ASSERT_TRUE(a.write_certificate(folder / "ca.pem").ok());
             _wputenv_s(L"SSL_CERT_FILE", (folder / "ca.pem").c_str());
         }},
        {"the folder SSL_CERT_DIR names, by subject hash",
         [](const sim::TestAuthority& a, const std::filesystem::path& folder) {
             BIO* bio = BIO_new_mem_buf(a.certificate_pem().data(), static_cast<int>(a.certificate_pem().size()));
             X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
             BIO_free(bio);
             ASSERT_NE(cert, nullptr);
             char name[16];
             // OpenSSL looks in such a folder for the subject hash as eight hex digits plus a
             // counter: hash 0x1a2b3c gives "001a2b3c.0". That is ten characters and a terminator,
             // within the 16 of name.
             std::snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr));
             X509_free(cert);
             const auto dir = folder / "certs";
             std::filesystem::create_directories(dir);
             ASSERT_TRUE(a.write_certificate(dir / name).ok());
             _wputenv_s(L"SSL_CERT_DIR", dir.c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.place(*authority_, box_.path());
        const auto result = get_menu(sim_->base_url());
        EXPECT_FALSE(reached(result));
        // A missing status alone could also mean a refused connection or an exception; the text
        // shows that verification was what failed.
        EXPECT_NE(message_of(result).find("certificate verify failed"), std::string::npos) << message_of(result);
        // Clears this place before the next one is tried, so each case tests a single source of
        // trust.
        TearDown();
    }
}

TEST_F(ElsewhereAuthority, TestsTrustItThroughTheirHookAlone) {
    // The refusal before the hook is used shows that the later success comes from the hook.
    ASSERT_FALSE(reached(get_menu(sim_->base_url())));
    ASSERT_TRUE(net::test_trust::add_authority(authority_->certificate_pem()).ok());
    const auto trusted = get_menu(sim_->base_url());
    EXPECT_TRUE(reached(trusted)) << message_of(trusted);
    net::test_trust::forget_authorities();
    // Asks again after forgetting, so trust that outlived the call would show up here.
    EXPECT_FALSE(reached(get_menu(sim_->base_url())));
}

}  // namespace
}  // namespace tessaline
