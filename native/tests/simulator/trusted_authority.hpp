#pragma once

// For GoogleTest suites: one test CA for the whole run, trusted the way a user's system would
// trust its authorities: through OpenSSL's SSL_CERT_FILE, read whenever a TLS context is made,
// and on Windows in the current user's ROOT store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "simulator/test_authority.hpp"
#include "support/sandbox.hpp"

#ifdef _WIN32
#include "simulator/root_store_win32.hpp"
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
        ASSERT_TRUE(add_to_root_store(authority->certificate_pem()));
#else
        const auto file = folder_->path() / "ca.pem";
        ASSERT_TRUE(authority->write_certificate(file).ok());
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
#endif
        authority_.emplace(std::move(*authority));
    }
    void TearDown() override {
#ifdef _WIN32
        if (authority_) remove_from_root_store(authority_->certificate_pem());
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
