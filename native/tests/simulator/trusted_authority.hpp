#pragma once

// For GoogleTest suites: one test CA for the whole run. On Linux it is trusted the way the
// system's authorities are: through OpenSSL's SSL_CERT_FILE, read whenever a TLS context is
// made. The Windows build trusts its compiled-in roots alone; its tests add the CA through the
// hook that only test executables are built with (net/trusted_roots.hpp).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "simulator/test_authority.hpp"
#include "support/sandbox.hpp"

#ifdef _WIN32
#include "net/trusted_roots.hpp"
#endif

namespace tessaline::sim {

class TrustedAuthority : public ::testing::Environment {
public:
    static const TestAuthority& get() { return *authority_; }

    void SetUp() override {
        folder_.emplace();
        auto authority = TestAuthority::create();
        ASSERT_TRUE(authority.ok()) << authority.error();
#ifdef _WIN32
        ASSERT_TRUE(net::test_trust::add_authority(authority->certificate_pem()).ok());
#else
        const auto file = folder_->path() / "ca.pem";
        ASSERT_TRUE(authority->write_certificate(file).ok());
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
#endif
        authority_.emplace(std::move(*authority));
    }
    void TearDown() override {
#ifdef _WIN32
        net::test_trust::forget_authorities();
#endif
        folder_.reset();
    }

private:
    static inline std::optional<test::Sandbox> folder_;
    static inline std::optional<TestAuthority> authority_;
};

// In exactly one file of a suite: `TESSALINE_TRUST_TEST_AUTHORITY();`
#define TESSALINE_TRUST_TEST_AUTHORITY()                   \
    [[maybe_unused]] auto* const tessaline_trusted_authority = \
        ::testing::AddGlobalTestEnvironment(new ::tessaline::sim::TrustedAuthority)

}  // namespace tessaline::sim
