#include "platform/http_trust.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qm::plat {

TrustStore::TrustStore(std::string ca_file) : ca_file_(std::move(ca_file)) {}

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

void TrustStore::ApplyTo(void* ssl_ctx) {
  X509_STORE* store = Store();
  // set1 takes a reference of its own: the store outlives every context.
  if (store) SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
}

}  // namespace qm::plat
