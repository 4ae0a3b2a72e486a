#include "manifest/name_key.h"

#include <utf8proc.h>

#include <cstdlib>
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
  bool own = true;
  for (unsigned char c : path) own &= c < 0x80 && !(c >= 'A' && c <= 'Z');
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
