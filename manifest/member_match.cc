// Matching JSON member names to field keys.
#include <string>
#include <string_view>

#include "manifest/decode.h"
#include "platform/unicode.h"

namespace qm::manifest {
namespace {

constexpr std::string_view kLongS = "\xC5\xBF";           // U+017F, folds to "s"
constexpr std::string_view kDottedCapitalI = "\xC4\xB0";  // U+0130, folds to nothing ASCII

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// `s` with every U+017F written as "s". (Built afresh rather than by
// replacing in place, which makes GCC 12 warn about overlapping copies that
// cannot happen.)
std::string WithLongSAsS(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  while (at < s.size()) {
    if (s.substr(at).starts_with(kLongS)) {
      out += 's';
      at += kLongS.size();
    } else {
      out += s[at++];
    }
  }
  return out;
}

// Every field key is ASCII. Against an ASCII key, simple case folding and the
// simple lower-case mapping differ in two characters only: U+017F folds to
// "s" but is already lower case, and U+0130 lowers to "i" but folds to
// nothing ASCII. So a name matches a key by case folding exactly when its
// lower-case form, with U+017F read as "s", equals the key's and it holds no
// U+0130.
bool FoldedMatch(std::string_view key, std::string_view name) {
  if (IsAscii(name)) return AsciiEqualFold(key, name);
  if (name.find(kDottedCapitalI) != std::string_view::npos) return false;
  return AsciiEqualFold(key, WithLongSAsS(plat::ToLower(name)));
}

}  // namespace

int MatchMember(std::span<const std::string_view> keys, std::string_view name) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (FoldedMatch(keys[i], name)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace qm::manifest
