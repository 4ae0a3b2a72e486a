// A throw-away certificate authority and a server certificate for
// 127.0.0.1 and localhost, made with libcrypto for TLS tests.
#ifndef QM_TESTS_SUPPORT_TLS_CERTS_H_
#define QM_TESTS_SUPPORT_TLS_CERTS_H_

#include <filesystem>

namespace qm::test {

struct TlsFiles {
  std::filesystem::path ca_cert;      // PEM: the CA a client trusts
  std::filesystem::path server_cert;  // PEM: the server's certificate, signed by the CA
  std::filesystem::path server_key;   // PEM: its private key
};

// Writes a fresh CA and server certificate (valid from a day ago for ten
// years, P-256 keys) into `dir`. Files are world-readable so that a server
// running as another user can read them.
TlsFiles MakeTestCertificates(const std::filesystem::path& dir);

// One set per test process, made on first use in a temp folder.
const TlsFiles& SharedTestCertificates();

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_TLS_CERTS_H_
