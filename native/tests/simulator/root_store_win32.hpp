#pragma once

// For tests on Windows: a certificate authority trusted as a user of Windows trusts one, in the
// current user's ROOT store, and taken out of it again.

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace tessaline::sim {

inline std::vector<BYTE> der_of(const std::string& pem) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return {};
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) return {};
    der.resize(size);
    return der;
}

inline bool add_to_root_store(const std::string& pem) {
    const auto der = der_of(pem);
    return !der.empty() && CertAddEncodedCertificateToSystemStoreW(L"ROOT", der.data(), static_cast<DWORD>(der.size()));
}

inline void remove_from_root_store(const std::string& pem) {
    const auto der = der_of(pem);
    const HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (store == nullptr) return;
    const PCCERT_CONTEXT wanted =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (wanted != nullptr) {
        if (const PCCERT_CONTEXT found =
                CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr)) {
            CertDeleteCertificateFromStore(found);
        }
        CertFreeCertificateContext(wanted);
    }
    CertCloseStore(store, 0);
}

}  // namespace tessaline::sim
