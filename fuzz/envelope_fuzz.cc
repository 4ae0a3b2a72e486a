// Hostile envelopes: a signed envelope is what a manifest address serves.
// The corpus holds envelopes signed with the fuzz key, so mutations reach the
// body reader as well as the envelope reader and the signature check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_key.h"
#include "fuzz/manifest_checks.h"
#include "manifest/decode.h"
#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> keys = {"not a key", fuzz::FuzzPublicKey()};

  const auto signed_open = manifest::Open(input, keys, false);
  const auto unsigned_open = manifest::Open(input, {}, true);
  FUZZ_CHECK(signed_open.has_value() || signed_open.error() != nullptr);
  FUZZ_CHECK(unsigned_open.has_value() || unsigned_open.error() != nullptr);

  // With no key and no leave to skip the check, nothing is accepted.
  const auto no_keys = manifest::Open(input, {}, false);
  FUZZ_CHECK(!no_keys.has_value());

  if (signed_open) {
    fuzz::CheckAccepted(*signed_open);
    // Skipping the check must read the same body the same way.
    FUZZ_CHECK(unsigned_open.has_value());
    FUZZ_CHECK(unsigned_open->Version == signed_open->Version);
    FUZZ_CHECK(unsigned_open->Files.size() == signed_open->Files.size());
  } else if (signed_open.error() != manifest::ErrBadSignature) {
    // A failure other than the signature's lies before or after the check,
    // so it does not depend on the check being made.
    FUZZ_CHECK(!plat::Is(signed_open.error(), manifest::ErrBadSignature));
    FUZZ_CHECK(!unsigned_open.has_value());
    FUZZ_CHECK(unsigned_open.error()->Message() == signed_open.error()->Message());
  }
  if (unsigned_open) fuzz::CheckAccepted(*unsigned_open);

  // Open decodes the body from the envelope's own tree; that must come to
  // what Parse makes of the body's bytes.
  const auto env = manifest::DecodeEnvelope(input);
  if (!env || env->Body.empty()) {
    FUZZ_CHECK(!unsigned_open.has_value());
    return 0;
  }
  const auto parsed = manifest::Parse(env->Body);
  FUZZ_CHECK(parsed.has_value() == unsigned_open.has_value());
  if (parsed) {
    FUZZ_CHECK(fuzz::SameManifest(*parsed, *unsigned_open));
  } else {
    FUZZ_CHECK(parsed.error()->Message() == unsigned_open.error()->Message());
  }
  return 0;
}
