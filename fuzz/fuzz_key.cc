/*
 * Supplies a constant signing seed and the base64 public key derived from it once, on first use;
 * failing to derive the key aborts.
 */
#include "fuzz/fuzz_key.h"

#include <cstdlib>

#include "platform/crypto.h"

namespace qm::fuzz {

const std::string& FuzzSeed() {
  static const std::string seed = "qminstall fuzz key, not secret!!";
  // 32 characters and the terminating NUL.
  static_assert(sizeof("qminstall fuzz key, not secret!!") == 33);
  return seed;
}

const std::string& FuzzPublicKey() {
  static const std::string key = [] {
    auto pub = plat::Ed25519PublicKey(FuzzSeed());
    if (!pub) std::abort();
    return plat::Base64Encode(*pub);
  }();
  return key;
}

}  // namespace qm::fuzz
