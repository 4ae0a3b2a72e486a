// Version comparison with a forgiving reading of each dot-separated part.
#include <charconv>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "platform/unicode.h"

namespace qm::manifest {
namespace {

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Skips leading white space the way a formatted scan of one number does: a
// line feed (also after a carriage return) ends the scan instead.
// Returns false when a line feed comes first.
bool SkipSpace(std::string_view& s) {
  while (!s.empty()) {
    if (s[0] == '\n') return false;
    if (s.starts_with("\r\n")) return false;
    const plat::DecodedRune r = plat::DecodeRune(s);
    if (!plat::IsSpace(r.rune)) return true;
    s.remove_prefix(r.size);
  }
  return true;
}

// The signed decimal number at the start of `part` after white space and an
// optional sign; 0 when there is none or it does not fit in 64 bits.
int64_t ReadNumber(std::string_view part) {
  if (!SkipSpace(part)) return 0;
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
  if (digits == 0) return 0;
  // Read with the sign so that the lowest 64-bit value fits.
  std::string text = negative ? "-" : "";
  text.append(part.substr(0, digits));
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> pa = SplitDots(a);
  const std::vector<std::string_view> pb = SplitDots(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    const int64_t x = i < pa.size() ? ReadNumber(pa[i]) : 0;
    const int64_t y = i < pb.size() ? ReadNumber(pb[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

}  // namespace qm::manifest
