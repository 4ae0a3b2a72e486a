/*
 * Builds a self-signed certificate authority and a server certificate signed by it, and writes
 * both with the server's key as PEM files. The authority has to come first, because the server
 * certificate takes its issuer name, key identifier and signature from it. A failed Check throws,
 * and the smart pointers then free the OpenSSL objects.
 */
#include "tests/support/tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/served_dir.h"

namespace qm::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  Check(k != nullptr, "key generation");
  return k;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is where "hash" finds the subject's public key and "keyid" the issuer's key
  // identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // The certificate gets a copy, so ext is still owned here and has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (and issued by
// `issuer`, or self-issued when null).
Cert NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
             bool is_ca) {
  Cert c(X509_new());
  Check(c != nullptr, "certificate");
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // `name` points into the certificate itself, so it must be filled in before it is copied as the
  // issuer of a self-issued one.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c.get();
  if (is_ca) {
    AddExtension(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needs the public key set above. The server certificate's "keyid" copies this identifier from
    // the CA.
    AddExtension(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    AddExtension(c.get(), iss, NID_ext_key_usage, "serverAuth");
    // Clients check the host they connect to against these entries; an address needs an IP entry,
    // not a DNS one.
    AddExtension(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(c.get(), iss, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last, as the signature covers every field set before. It returns the signature's
  // length, or 0 on failure.
  Check(X509_sign(c.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return c;
}

void WritePem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  Check(f != nullptr, "open output");
  // A null `cert` selects the key, which is written unencrypted because no cipher is given.
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that the file is closed even after a failed write.
  ok = std::fclose(f) == 0 && ok;
  Check(ok, "write PEM");
  ::chmod(p.c_str(), 0644);
}

}  // namespace

TlsFiles MakeTestCertificates(const std::filesystem::path& dir) {
  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), "qminstall test CA", 1, nullptr, ca_key.get(), true);
  Key server_key = NewKey();
  Cert server = NewCert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  WritePem(files.ca_cert, ca.get(), nullptr);
  WritePem(files.server_cert, server.get(), nullptr);
  WritePem(files.server_key, nullptr, server_key.get());
  return files;
}

const TlsFiles& SharedTestCertificates() {
  // Declared before `files`, so the folder exists when the certificates are written.
  static const ServedDir dir;  // removed at exit
  static const TlsFiles files = MakeTestCertificates(dir.path());
  return files;
}

}  // namespace qm::test
