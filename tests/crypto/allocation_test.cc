// Ed25519 checks whose allocations fail. A binary of its own: no library
// in it sets OpenSSL up before main (the test server's library does), so
// the program's watch over OpenSSL's allocations is in place, as it is in
// the commands.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

#include "platform/crypto.h"
#include "platform/out_of_memory.h"

namespace qm::plat {
namespace {

// RFC 8032, section 7.1, test 2.
constexpr std::string_view kPublicKey =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kMessage = "72";
constexpr std::string_view kSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Fails OpenSSL's allocation number g_fail_at (counted from 0), once.
std::atomic<int> g_fail_at{-1};
bool FailOneAllocation(size_t) { return g_fail_at.fetch_sub(1) != 0; }

// Each of OpenSSL's allocations in a verification is failed in turn, for a
// good and a bad signature: the check then answers as the signature
// deserves or says it ran out of memory, never the opposite verdict.
TEST(Ed25519Test, AFailedAllocationIsNoVerdict) {
  ASSERT_TRUE(CryptoAllocationsWatched()) << "OpenSSL allocated before the program could watch it";
  const std::string pub = FromHex(kPublicKey);
  const std::string msg = FromHex(kMessage);
  std::string bad_sig = FromHex(kSignature);
  bad_sig[3] ^= 0x01;
  for (const auto& [sig, deserved] : {std::pair{FromHex(kSignature), Signature::kValid},
                                      std::pair{bad_sig, Signature::kInvalid}}) {
    ASSERT_EQ(Ed25519Verify(pub, msg, sig), deserved) << "no allocation failed";
    int out_of_memory = 0;
    for (int n = 0;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
      g_fail_at = n;
      SetCryptoAllocationGateForTests(&FailOneAllocation);
      auto verdict = Ed25519Verify(pub, msg, sig);
      SetCryptoAllocationGateForTests(nullptr);
      const bool failed_one = g_fail_at.load() < 0;
      if (verdict) {
        EXPECT_EQ(*verdict, deserved);
      } else {
        EXPECT_EQ(verdict.error(), ErrOutOfMemory) << verdict.error()->Message();
        ++out_of_memory;
      }
      if (!failed_one) break;  // the verification made fewer than n + 1 allocations
    }
    EXPECT_GT(out_of_memory, 0) << "no failed allocation reached the verdict";
  }
}

}  // namespace
}  // namespace qm::plat
