// Hostile manifest bodies, past the signature check: decoding and validation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/manifest_checks.h"
#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto m = qm::manifest::Parse(body);
  // Rejecting a body is a normal outcome, but it must come with an error whose text is not empty.
  if (!m) {
    FUZZ_CHECK(m.error() != nullptr);
    FUZZ_CHECK(!m.error()->Message().empty());
    return 0;
  }
  // Parse has already validated this manifest; the invariants are checked again here,
  // independently.
  qm::fuzz::CheckAccepted(*m);
  return 0;
}
