// Hostile manifest addresses: redirects and mirror entries come from the
// manifest and are resolved against its address. The input is the base
// address, a line feed, and the reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fetch/fetch.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string base(input.substr(0, nl));
  const std::string ref(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));

  const auto r = qm::fetch::resolve(base, ref);
  if (!r) {
    FUZZ_CHECK(r.error() != nullptr);
    return 0;
  }
  FUZZ_CHECK(r->starts_with("http://") || r->starts_with("https://"));
  // A resolved address is absolute and clean, so it stands for itself.
  const auto again = qm::fetch::resolve(base, *r);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *r);
  return 0;
}
