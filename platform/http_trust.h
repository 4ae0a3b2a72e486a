// The certificates that the HTTP client trusts, decided once per client and
// shared by all of its TLS connections.
//
// On Linux that is the system's CA bundle. libcurl would read and parse the
// whole bundle again for every new TLS connection (its own cache is per
// transfer driver and is off when a CA folder is configured, as on Debian),
// which costs more CPU than the handshake itself when many connections are
// made. Here the bundle is read on the first TLS connection and every later
// connection of the client uses the same store.
//
// On macOS the system decides: each chain a server presents is judged by
// the system's own verifier (the Security framework's trust evaluation with
// the SSL policy and the host name), so that the roots the owner or the
// administrator trust or distrust in the Keychain count exactly as they do
// for the system's own programs, and no file a package manager installed
// plays any part.
#ifndef QM_PLATFORM_HTTP_TRUST_H_
#define QM_PLATFORM_HTTP_TRUST_H_

#include <functional>
#include <mutex>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace qm::plat {

// A server's certificate chain as it arrived, leaf first, each certificate
// in DER, and the host name the client asked for (empty when it connected
// to an address, which sends no name; libcurl then checks the address).
struct PeerChain {
  std::vector<std::string> certificates;
  std::string host;
};

// The system's judgment of a chain: 0 when it trusts the chain for that
// host, otherwise the system's own status code (on macOS an OSStatus such as
// errSecCertificateExpired).
using ChainVerifier = std::function<int(const PeerChain&)>;

// The system's verifier where TLS must defer to one (macOS); empty where
// the system's trust is its CA bundle (Linux).
ChainVerifier SystemChainVerifier();

// The OpenSSL verification error (X509_V_ERR_...) that libcurl reports for a
// status of the system's verifier. A status it does not know is "not
// trusted".
int VerifyErrorFor(int system_status);

class TrustStore {
 public:
  // Trusts `ca_file` alone when it is not empty; otherwise `system` when it
  // is set; otherwise the CA bundle and CA folder that libcurl was built to
  // use.
  TrustStore(std::string ca_file, ChainVerifier system);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes `ssl_ctx` (an OpenSSL SSL_CTX*) verify peers the way this store
  // trusts, loading the store first when this is the first call. Safe from
  // any thread. A bundle that cannot be read leaves the store empty, so
  // verification fails the way it would with an unreadable bundle.
  void ApplyTo(void* ssl_ctx);

 private:
  X509_STORE* Store();
  // OpenSSL's chain check, replaced by the system's verdict.
  static int VerifyWithSystem(X509_STORE_CTX* store_ctx, void* self);

  const std::string ca_file_;
  const ChainVerifier system_;
  mutable std::mutex mu_;
  X509_STORE* store_ = nullptr;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_TRUST_H_
