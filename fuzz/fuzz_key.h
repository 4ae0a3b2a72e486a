// The fixed Ed25519 key pair of the fuzz targets: the seed envelopes in
// corpus/envelope are signed with it, so the fuzzer starts past the
// signature check and reaches the manifest reader.
#ifndef QM_FUZZ_FUZZ_KEY_H_
#define QM_FUZZ_FUZZ_KEY_H_

#include <string>

namespace qm::fuzz {

// The 32-byte private seed, a constant.
const std::string& FuzzSeed();
// Its public key in standard base64, as a key list entry takes it.
const std::string& FuzzPublicKey();

}  // namespace qm::fuzz

#endif  // QM_FUZZ_FUZZ_KEY_H_
