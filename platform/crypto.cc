#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/out_of_memory.h"

namespace qm::plat {
namespace {

constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SigSize = 64;

// OpenSSL's allocations go through these, so that a failed one is known:
// OpenSSL does not always report it, and some of its checks then read as a
// plain "no" (an Ed25519 verification answers "invalid signature").
thread_local uint64_t t_failed_allocations = 0;
std::atomic<CryptoAllocationGate> g_allocation_gate{nullptr};

bool Allowed(size_t size) {
  CryptoAllocationGate allow = g_allocation_gate.load(std::memory_order_relaxed);
  return allow == nullptr || allow(size);
}

void* WatchedMalloc(size_t size, const char*, int) {
  void* p = Allowed(size) ? std::malloc(size) : nullptr;
  if (p == nullptr && size > 0) ++t_failed_allocations;
  return p;
}

void* WatchedRealloc(void* old, size_t size, const char*, int) {
  void* p = Allowed(size) ? std::realloc(old, size) : nullptr;
  if (p == nullptr && size > 0) ++t_failed_allocations;
  return p;
}

void WatchedFree(void* p, const char*, int) { std::free(p); }

// Set before main runs, ahead of OpenSSL's first allocation (after it,
// OpenSSL refuses the change and failures go unseen).
const bool g_allocations_watched =
    CRYPTO_set_mem_functions(&WatchedMalloc, &WatchedRealloc, &WatchedFree) == 1;

// Counts the allocations of OpenSSL's that fail on this thread while it
// lives.
class AllocationFailures {
 public:
  AllocationFailures() : start_(t_failed_allocations) {}
  bool Any() const { return t_failed_allocations != start_; }

 private:
  const uint64_t start_;
};

// The SHA-256 implementation, fetched once: an explicit fetch spares every
// digest the provider look-up that EVP_sha256() costs on each init.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init only fails when no entropy source exists; the base64 codec
    // used here does not depend on it.
    if (sodium_init() < 0) return;
  });
}

// The newest OpenSSL error as an error value, cleared from the queue.
Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return NewError(std::move(text));
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Expected<PkeyPtr> PrivateKeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519KeySize) {
    return Fail(NewError("ed25519: private key must be 32 bytes"));
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return Fail(OpenSslError("ed25519: bad private key"));
  return key;
}

Expected<std::string> RawPublicKey(EVP_PKEY* key) {
  std::string pub(kEd25519KeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kEd25519KeySize) {
    return Fail(OpenSslError("ed25519: cannot read public key"));
  }
  return pub;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { Reset(); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::span<const std::byte> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return Hex(digest, len);
}

void Sha256::Reset() { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr); }

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

std::optional<std::string> Base64Decode(std::string_view text) {
  InitSodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // No characters to ignore and no end pointer: the whole text must be
  // base64 with its padding, or decoding fails.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  InitSodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), Bytes(bytes), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Expected<Signature> Ed25519Verify(std::string_view public_key, std::string_view message,
                                  std::string_view sig) {
  if (public_key.size() != kEd25519KeySize || sig.size() != kEd25519SigSize) {
    return Signature::kInvalid;
  }
  const AllocationFailures failures;
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ready =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1;
  const int verdict =
      ready ? EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(message), message.size())
            : -1;
  // A valid signature stands even if OpenSSL got over a failed allocation
  // on its way; any other answer is trusted only when nothing failed.
  if (verdict == 1) {
    ERR_clear_error();
    return Signature::kValid;
  }
  if (failures.Any()) {
    ERR_clear_error();
    return Fail(ErrOutOfMemory);
  }
  if (!ready) return Fail(OpenSslError("ed25519: cannot start the verification"));
  ERR_clear_error();  // a rejected signature leaves an entry behind
  return Signature::kInvalid;
}

Expected<Ed25519KeyPair> Ed25519Generate() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Fail(OpenSslError("ed25519: key generation failed"));
  }
  PkeyPtr key(raw);
  Ed25519KeyPair pair;
  pair.private_key.assign(kEd25519KeySize, '\0');
  size_t len = pair.private_key.size();
  if (EVP_PKEY_get_raw_private_key(
          key.get(), reinterpret_cast<unsigned char*>(pair.private_key.data()), &len) != 1 ||
      len != kEd25519KeySize) {
    return Fail(OpenSslError("ed25519: cannot read private key"));
  }
  auto pub = RawPublicKey(key.get());
  if (!pub) return Fail(pub.error());
  pair.public_key = std::move(*pub);
  return pair;
}

Expected<std::string> Ed25519PublicKey(std::string_view private_key) {
  auto key = PrivateKeyFromSeed(private_key);
  if (!key) return Fail(key.error());
  return RawPublicKey(key->get());
}

Expected<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  auto key = PrivateKeyFromSeed(private_key);
  if (!key) return Fail(key.error());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SigSize, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message),
                     message.size()) != 1 ||
      len != kEd25519SigSize) {
    return Fail(OpenSslError("ed25519: signing failed"));
  }
  return sig;
}

void SetCryptoAllocationGateForTests(CryptoAllocationGate allow) { g_allocation_gate.store(allow); }

bool CryptoAllocationsWatched() { return g_allocations_watched; }

}  // namespace qm::plat
