// SHA-256, Ed25519 and strict base64 for the program.
//
// SHA-256 and Ed25519 (pure, RFC 8032) come from OpenSSL's libcrypto, which
// uses the CPU's SHA extensions; base64 decoding is libsodium's strict
// standard-alphabet decoder with padding.
#ifndef QM_PLATFORM_CRYPTO_H_
#define QM_PLATFORM_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qm::plat {

// An incremental SHA-256 digest. Not thread-safe; cheap to create.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::byte> data);
  void Update(std::string_view data);
  // The digest of everything fed so far, as 64 lower-case hex digits.
  // Ends the digest: call Reset before feeding it again.
  std::string HexDigest();
  void Reset();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// SHA-256 of `data` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Strict standard base64 with padding (RFC 4648 section 4). Nothing else is
// accepted: no URL-safe alphabet, no missing padding, no white space.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

// The verdict of a signature check that ran to its end.
enum class Signature { kValid, kInvalid };

// Whether `sig` is a valid pure Ed25519 signature of `message` by
// `public_key`; a key that is not 32 bytes or a signature that is not 64 is
// kInvalid. An error means that the check could not be made, and says
// nothing about the signature: ErrOutOfMemory when an allocation of
// OpenSSL's failed on the way (which OpenSSL may otherwise report as a
// mismatch), else OpenSSL's own error.
Expected<Signature> Ed25519Verify(std::string_view public_key, std::string_view message,
                                  std::string_view sig);

struct Ed25519KeyPair {
  std::string private_key;  // 32-byte seed
  std::string public_key;   // 32 bytes
};
// A new random key pair.
Expected<Ed25519KeyPair> Ed25519Generate();
// The public key of a 32-byte seed.
Expected<std::string> Ed25519PublicKey(std::string_view private_key);
// The 64-byte signature of `message` by the 32-byte seed `private_key`.
Expected<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);

// Tests only: every allocation of OpenSSL's is first put to `allow`, and
// fails when it returns false; null allows them all again. It can show the
// failures only when the program's own allocator for OpenSSL is in place,
// which CryptoAllocationsWatched() tells.
using CryptoAllocationGate = bool (*)(size_t size);
void SetCryptoAllocationGateForTests(CryptoAllocationGate allow);
bool CryptoAllocationsWatched();

}  // namespace qm::plat

#endif  // QM_PLATFORM_CRYPTO_H_
