// Hostile manifest addresses: redirects and mirror entries come from the
// manifest and are resolved against its address. The input is the base
// address, a line feed, and the reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fetch/url.h"
#include "fuzz/fuzz_check.h"

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when `ref` begins with a scheme: ALPHA *(ALPHA / DIGIT / "+" / "-" /
// ".") ":".
bool HasScheme(std::string_view ref) {
  if (ref.empty() || !IsAlpha(ref[0])) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == ':') return true;
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// A reference without scheme and authority keeps the base's scheme and
// authority: a manifest cannot point a relative mirror entry at another host.
void CheckStaysOnHost(const std::string& base, const std::string& resolved) {
  const auto root = qm::fetch::resolve(base, "/");  // scheme://authority/
  FUZZ_CHECK(root.has_value());
  if (!root->starts_with("http://") && !root->starts_with("https://")) return;  // no authority
  const std::string_view prefix = std::string_view(*root).substr(0, root->size() - 1);
  FUZZ_CHECK(resolved.starts_with(prefix));
  FUZZ_CHECK(resolved.size() == prefix.size() ||
             std::string_view("/?#").find(resolved[prefix.size()]) != std::string_view::npos);
  // With an authority the written address reads back as itself. (An empty
  // reference gives the base unchanged, dot segments and all, so only its
  // second resolution is sure to be a fixed point.)
  const auto again = qm::fetch::resolve(base, resolved);
  FUZZ_CHECK(again.has_value());
  const auto fixed = qm::fetch::resolve(base, *again);
  FUZZ_CHECK(fixed.has_value() && *fixed == *again);
}

}  // namespace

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
  // The scheme is all that is promised of an absolute reference:
  // "https:/x", with no host, passes too.
  FUZZ_CHECK(r->starts_with("http:") || r->starts_with("https:"));
  if (!HasScheme(ref) && !ref.starts_with("//")) CheckStaysOnHost(base, *r);
  return 0;
}
