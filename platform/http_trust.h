// The certificates that the HTTP client trusts, loaded once per client and
// shared by all of its TLS connections.
//
// libcurl would read and parse the whole CA bundle again for every new TLS
// connection (its own cache is per transfer driver and is off when a CA
// folder is configured, as on Debian), which costs more CPU than the
// handshake itself when many connections are made. Here the bundle is read
// on the first TLS connection and every later connection of the client uses
// the same store.
#ifndef QM_PLATFORM_HTTP_TRUST_H_
#define QM_PLATFORM_HTTP_TRUST_H_

#include <mutex>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace qm::plat {

class TrustStore {
 public:
  // Trusts `ca_file` alone when it is not empty; otherwise the CA bundle
  // and CA folder that libcurl was built to use (the system's).
  explicit TrustStore(std::string ca_file);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes `ssl_ctx` (an OpenSSL SSL_CTX*) verify peers against this store,
  // loading it first when this is the first call. Safe from any thread. A
  // bundle that cannot be read leaves the store empty, so verification
  // fails the way it would with an unreadable bundle.
  void ApplyTo(void* ssl_ctx);

 private:
  X509_STORE* Store();

  const std::string ca_file_;
  mutable std::mutex mu_;
  X509_STORE* store_ = nullptr;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_TRUST_H_
