#include "manifest/name_key.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "manifest/manifest.h"
#include "platform/unicode.h"

namespace qm::manifest {
namespace {

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// which the normalizer needs.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const plat::DecodedRune r = plat::DecodeRune(s);
    plat::AppendRune(out, r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

// The canonical decomposition (NFD) of the valid UTF-8 text `s`.
std::string Decomposed(const std::string& s) {
  utf8proc_uint8_t* raw = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &raw, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(raw, &std::free);
  // Valid UTF-8 fails only when memory or the length runs out.
  if (n < 0) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(n));
}

}  // namespace

bool IsOwnNameKey(std::string_view path) {
  // Eight bytes at a time: the top bit of each byte of `flags` is set for a
  // byte of 0x80 or above, or for a capital. While every byte is below
  // 0x80 the additions carry nothing into the next byte; once one is not,
  // the answer is no whatever the carries do.
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kTops = 0x8080808080808080;
  uint64_t flags = 0;
  size_t i = 0;
  for (; i + 8 <= path.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, path.data() + i, 8);
    const uint64_t from_a = w + kOnes * (0x80 - 'A');      // top bit: 'A' or above
    const uint64_t past_z = w + kOnes * (0x80 - 'Z' - 1);  // top bit: above 'Z'
    flags |= w | (from_a & ~past_z);
  }
  bool own = (flags & kTops) == 0;
  for (; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    own &= c < 0x80 && !(c >= 'A' && c <= 'Z');
  }
  return own;
}

std::string NameKey(std::string_view path) {
  bool ascii = true;
  for (unsigned char c : path) ascii &= c < 0x80;
  if (ascii) {
    std::string key(path);
    for (char& c : key) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return key;
  }
  return Decomposed(plat::ToLower(Decomposed(ValidUtf8(path))));
}

std::optional<std::pair<size_t, size_t>> FirstSameName(const std::vector<File>& files) {
  std::unordered_map<std::string, size_t> first;  // key -> index of its first entry
  first.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto [at, added] = first.try_emplace(NameKey(files[i].Path), i);
    if (!added) return std::pair{at->second, i};
  }
  return std::nullopt;
}

}  // namespace qm::manifest
