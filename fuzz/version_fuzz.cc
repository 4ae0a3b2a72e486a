// Hostile version texts: a manifest's minInstaller is compared with the
// installer's own version, and no text may make the comparison misbehave.
// The input is cut into the two versions at its first NUL, or in half.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qm::manifest::CompareVersions;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const size_t cut = nul != std::string_view::npos ? nul : input.size() / 2;
  const std::string_view a = input.substr(0, cut);
  const std::string_view b = input.substr(nul != std::string_view::npos ? cut + 1 : cut);

  const int ab = CompareVersions(a, b);
  FUZZ_CHECK(ab == -1 || ab == 0 || ab == 1);
  FUZZ_CHECK(CompareVersions(b, a) == -ab);
  FUZZ_CHECK(CompareVersions(a, a) == 0);
  // A missing part counts as 0, so appending ".0" changes nothing.
  FUZZ_CHECK(CompareVersions(std::string(a) + ".0", b) == ab);
  FUZZ_CHECK(CompareVersions("1.0.0", a) == -CompareVersions(a, "1.0.0"));
  return 0;
}
