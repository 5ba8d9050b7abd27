#pragma once

// Certificates made at test time: a certificate authority that the client is told to trust
// through SSL_CERT_FILE, and server certificates signed by it (or by nobody).

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessaline::sim {

// What a TLS server presents: its certificate (PEM) and private key (PEM).
struct ServerIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// The names a local simulator answers to.
inline const std::vector<std::string> loopback_names = {"localhost", "127.0.0.1", "::1"};

class TestAuthority {
public:
    // A new CA with its own P-256 key, valid from an hour ago for 30 days.
    [[nodiscard]] static Result<TestAuthority> create(const std::string& name = "Tessaline Test CA");

    [[nodiscard]] const std::string& certificate_pem() const { return certificate_pem_; }
    // The file that SSL_CERT_FILE names.
    [[nodiscard]] Result<void> write_certificate(const std::filesystem::path& file) const;

    // A server certificate signed by this CA. Names that read as IP addresses become IP
    // entries of the subject alternative names, the others DNS entries.
    [[nodiscard]] Result<ServerIdentity> issue(const std::vector<std::string>& names = loopback_names) const;
    // The same with an RSA key of this many bits instead of P-256 (a weak one, say).
    [[nodiscard]] Result<ServerIdentity> issue_rsa(unsigned bits, const std::vector<std::string>& names = loopback_names) const;

private:
    std::string certificate_pem_;
    std::string private_key_pem_;
};

// A server certificate that signs itself: no authority vouches for it.
[[nodiscard]] Result<ServerIdentity> self_signed_identity(const std::vector<std::string>& names = loopback_names);

}  // namespace tessaline::sim
