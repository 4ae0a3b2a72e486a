#include "platform/http_trust.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace qm::plat {

namespace {

// The Security framework's status codes (Security/SecBase.h) that have an
// OpenSSL counterpart with a clearer message than "not trusted".
struct SystemStatusMeaning {
  int system_status;
  int verify_error;
};
constexpr SystemStatusMeaning kSystemStatusMeanings[] = {
    {-67818, X509_V_ERR_CERT_HAS_EXPIRED},    // errSecCertificateExpired
    {-67819, X509_V_ERR_CERT_NOT_YET_VALID},  // errSecCertificateNotValidYet
    {-67820, X509_V_ERR_CERT_REVOKED},        // errSecCertificateRevoked
    {-67602, X509_V_ERR_HOSTNAME_MISMATCH},   // errSecHostNameMismatch
    {-67609, X509_V_ERR_INVALID_PURPOSE},     // errSecInvalidExtendedKeyUsage
};

std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

// The chain the peer sent (OpenSSL hands it over leaf first) and the name
// this connection asked for.
PeerChain ChainOf(X509_STORE_CTX* store_ctx) {
  PeerChain chain;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (sent != nullptr && sk_X509_num(sent) > 0) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      chain.certificates.push_back(Der(sk_X509_value(sent, i)));
    }
  } else if (leaf != nullptr) {
    chain.certificates.push_back(Der(leaf));
  }
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* host = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  if (host != nullptr) chain.host = host;
  return chain;
}

}  // namespace

int VerifyErrorFor(int system_status) {
  if (system_status == 0) return X509_V_OK;
  for (const SystemStatusMeaning& m : kSystemStatusMeanings) {
    if (m.system_status == system_status) return m.verify_error;
  }
  return X509_V_ERR_CERT_UNTRUSTED;
}

TrustStore::TrustStore(std::string ca_file, ChainVerifier system)
    : ca_file_(std::move(ca_file)), system_(std::move(system)) {}

TrustStore::~TrustStore() {
  if (store_) X509_STORE_free(store_);
}

X509_STORE* TrustStore::Store() {
  std::lock_guard lock(mu_);
  if (store_) return store_;
  store_ = X509_STORE_new();
  if (!store_) return nullptr;
  if (!ca_file_.empty()) {
    X509_STORE_load_file(store_, ca_file_.c_str());
    return store_;
  }
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  if (v->cainfo) X509_STORE_load_file(store_, v->cainfo);
  if (v->capath) X509_STORE_load_path(store_, v->capath);
  // A libcurl built without a bundle of its own trusts what OpenSSL does.
  if (!v->cainfo && !v->capath) X509_STORE_set_default_paths(store_);
  return store_;
}

int TrustStore::VerifyWithSystem(X509_STORE_CTX* store_ctx, void* self) {
  const PeerChain chain = ChainOf(store_ctx);
  const int status =
      chain.certificates.empty() ? -1 : static_cast<TrustStore*>(self)->system_(chain);
  // libcurl words its failure after the error left here.
  X509_STORE_CTX_set_error(store_ctx, VerifyErrorFor(status));
  return status == 0 ? 1 : 0;
}

void TrustStore::ApplyTo(void* ssl_ctx) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (ca_file_.empty() && system_) {
    SSL_CTX_set_cert_verify_callback(ctx, &TrustStore::VerifyWithSystem, this);
    return;
  }
  X509_STORE* store = Store();
  // set1 takes a reference of its own: the store outlives every context.
  if (store) SSL_CTX_set1_cert_store(ctx, store);
}

}  // namespace qm::plat
