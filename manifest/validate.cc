// The rules every manifest must pass before anything is done with it.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "platform/gofmt.h"
#include "platform/unicode.h"

namespace qm::manifest {
namespace {

constexpr int64_t kMinChunkSize = 64 << 10;
constexpr int64_t kMaxChunkSize = 256 << 20;

constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Characters that Windows forbids in names, and NUL.
constexpr std::string_view kForbidden{"\\:*?\"<>|\0", 9};

bool IsReservedStem(std::string_view lower_stem) {
  for (std::string_view name : kReservedNames) {
    if (lower_stem == name) return true;
  }
  return false;
}

bool IsReservedName(std::string_view part) {
  const std::string_view stem = part.substr(0, part.find('.'));
  // Every reserved name is 3 or 4 ASCII characters: an ASCII stem is
  // compared without building its lower-case form.
  bool ascii = true;
  for (unsigned char c : stem) ascii = ascii && c < 0x80;
  if (!ascii) return IsReservedStem(plat::ToLower(stem));
  if (stem.size() < 3 || stem.size() > 4) return false;
  char lower[4];
  for (size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return IsReservedStem(std::string_view(lower, stem.size()));
}

bool SafePart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.back() == ' ' || part.back() == '.') return false;
  // Every byte of a multi-byte UTF-8 sequence, and every byte of an invalid
  // one, is 0x80 or above, so looking at single bytes finds exactly the
  // control characters below code 32.
  for (unsigned char c : part) {
    if (c < 32) return false;
  }
  return !IsReservedName(part);
}

// Polynomial hashing modulo the prime 2^61 - 1, with a base drawn once per
// process: the hash of a text extended by one byte comes from the text's own
// hash in one step, so every folder of a path is looked up in one pass over
// the path (hashing each folder afresh costs the square of the path's length,
// minutes for one deep path), and no text can be made to collide in advance.
class PrefixHash {
  __extension__ typedef unsigned __int128 Product;

 public:
  static constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

  PrefixHash() : base_(Base()) {}

  uint64_t Extend(uint64_t hash, unsigned char c) const {
    const Product product = static_cast<Product>(hash) * base_;
    uint64_t h = static_cast<uint64_t>(product & kPrime) + static_cast<uint64_t>(product >> 61);
    h += c + 1u;  // never 0, so a leading NUL is not a no-op
    while (h >= kPrime) h -= kPrime;
    return h;
  }

  uint64_t Of(std::string_view s) const {
    uint64_t h = 0;
    for (unsigned char c : s) h = Extend(h, c);
    return h;
  }

 private:
  static uint64_t Base() {
    static const uint64_t base = [] {
      std::random_device seed;
      std::mt19937_64 random((uint64_t{seed()} << 32) | seed());
      return std::uniform_int_distribution<uint64_t>(1u << 20, kPrime - 1)(random);
    }();
    return base;
  }

  uint64_t base_;
};

// A set of texts that live elsewhere for as long as the set: open
// addressing over views, so a manifest of many thousands of files costs no
// allocation per path and about one cache miss per look-up.
class PathSet {
 public:
  explicit PathSet(size_t expected) : slots_(std::bit_ceil(std::max<size_t>(16, 2 * expected))) {}

  // Adds `s` unless it is present; false when it was.
  bool Insert(std::string_view s) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    const uint64_t hash = Hash(s);
    Slot& slot = Find(s, hash);
    if (slot.data != nullptr) return false;
    slot = Slot{hash, s.data(), s.size()};
    ++used_;
    return true;
  }

  // `hash` is hasher().Of(s), found by the caller.
  bool Contains(std::string_view s, uint64_t hash) const {
    return const_cast<PathSet*>(this)->Find(s, hash).data != nullptr;
  }

  const PrefixHash& hasher() const { return hasher_; }

 private:
  struct Slot {
    size_t hash = 0;
    const char* data = nullptr;  // none: the slot is free
    size_t size = 0;
  };

  uint64_t Hash(std::string_view s) const { return hasher_.Of(s); }

  // The slot that holds `s`, or the free slot where it belongs.
  Slot& Find(std::string_view s, size_t hash) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.data == nullptr) return slot;
      if (slot.hash == hash && std::string_view(slot.data, slot.size) == s) return slot;
    }
  }

  void Grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.data != nullptr) Find(std::string_view(slot.data, slot.size), slot.hash) = slot;
    }
  }

  PrefixHash hasher_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

plat::Error Invalid(std::string_view format, std::initializer_list<plat::FmtArg> args) {
  return plat::NewError(plat::Format(format, args));
}

int64_t ExpectedChunks(int64_t size, int64_t chunk_size) {
  if (size <= chunk_size) return 0;
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

plat::Status CheckFile(const File& f, int64_t chunk_size, PathSet& seen,
                       std::vector<std::string>& lowered) {
  if (!SafePath(f.Path)) return plat::Fail(Invalid("caminho inválido: %q", {f.Path}));
  // `lowered` never grows beyond the room reserved for it, so the set's
  // views into its strings stay valid.
  lowered.push_back(plat::ToLower(f.Path));
  if (!seen.Insert(lowered.back())) return plat::Fail(Invalid("arquivo repetido: %q", {f.Path}));
  if (f.Size < 0 || !validHash(f.SHA256)) {
    return plat::Fail(Invalid("hash/tamanho inválido em %q", {f.Path}));
  }
  const int64_t want = ExpectedChunks(f.Size, chunk_size);
  const int64_t have = static_cast<int64_t>(f.Chunks.size());
  if (have != want) {
    return plat::Fail(Invalid("%q: %d pedaços, esperado %d", {f.Path, have, want}));
  }
  for (const std::string& chunk : f.Chunks) {
    if (!validHash(chunk)) return plat::Fail(Invalid("hash de pedaço inválido em %q", {f.Path}));
  }
  return {};
}

// The part of `path` before its n-th "/" (n counted from 1).
std::string FolderOf(const std::string& path, size_t n) {
  size_t cut = std::string::npos;
  while (n-- > 0) cut = path.find('/', cut + 1);
  return path.substr(0, cut);
}

// Walks the lower-cased path only (the original is read again just to name
// a failure): lower-casing keeps every "/" and makes none, so the n-th "/"
// of a path and of its lower-cased form end the same folder. One pass from
// the start extends the hash of the folder byte by byte; the nearest folder
// that is a file is the last one found.
//
// `verified` is a lower-cased folder whose every parent is known not to be
// a file; the folders this path shares with it are not looked up (files in
// one folder usually follow each other), and then it holds this path's
// folder.
plat::Status CheckFoldersAreNotFiles(const std::string& path, std::string_view lower,
                                     const PathSet& seen, std::string_view& verified) {
  const size_t last_slash = lower.rfind('/');
  if (last_slash == std::string_view::npos) return {};
  // The folders of `lower` no longer than this are `verified` or its parents.
  const size_t common = static_cast<size_t>(
      std::mismatch(lower.begin(), lower.end(), verified.begin(), verified.end()).first -
      lower.begin());
  const PrefixHash& hasher = seen.hasher();
  uint64_t hash = 0;
  size_t slashes = 0;
  size_t nearest_file = 0;  // which "/" ends it, counted from 1; 0: none
  for (size_t i = 0; i <= last_slash; ++i) {
    if (lower[i] == '/') {
      ++slashes;
      const bool known = i <= common && (i == verified.size() || verified[i] == '/');
      if (!known && seen.Contains(lower.substr(0, i), hash)) nearest_file = slashes;
    }
    hash = hasher.Extend(hash, static_cast<unsigned char>(lower[i]));
  }
  if (nearest_file != 0) {
    return plat::Fail(
        Invalid("%q é arquivo e pasta ao mesmo tempo", {FolderOf(path, nearest_file)}));
  }
  verified = lower.substr(0, last_slash);
  return {};
}

}  // namespace

bool validHash(std::string_view s) {
  // A table and no early exit: a manifest holds many thousands of hashes,
  // and branching on each random digit costs more than reading them all.
  static constexpr auto kLowerHex = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  if (s.size() != 64) return false;
  bool ok = true;
  for (unsigned char c : s) ok &= kLowerHex[c];
  return ok;
}

bool SafePath(std::string_view p) {
  static constexpr auto kForbiddenByte = [] {
    std::array<bool, 256> t{};
    for (char c : kForbidden) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  if (p.empty()) return false;
  bool forbidden = false;
  for (unsigned char c : p) forbidden |= kForbiddenByte[c];
  if (forbidden) return false;
  if (p.front() == '/') return false;
  // A relative path is in its lexically clean form exactly when it has no
  // empty, "." or ".." part, which SafePart refuses below.
  size_t start = 0;
  while (true) {
    const size_t end = p.find('/', start);
    if (!SafePart(p.substr(start, end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

plat::Status Manifest::Validate() const {
  if (Format != 1) return plat::Fail(Invalid("formato de lista %d não suportado", {Format}));
  if (!Redirect.empty()) return {};
  if (ChunkSize < kMinChunkSize || ChunkSize > kMaxChunkSize) {
    return plat::Fail(Invalid("chunkSize inválido: %d", {ChunkSize}));
  }
  if (!SafePath(Launch)) return plat::Fail(Invalid("launch inválido: %q", {Launch}));
  if (!BraskState.empty() && !SafePath(BraskState)) {
    return plat::Fail(Invalid("braskState inválido: %q", {BraskState}));
  }
  for (const std::string& dir : Dirs) {
    if (!SafePath(dir)) return plat::Fail(Invalid("pasta inválida: %q", {dir}));
  }
  PathSet seen(Files.size());
  std::vector<std::string> lowered;
  lowered.reserve(Files.size());
  for (const File& f : Files) {
    if (auto st = CheckFile(f, ChunkSize, seen, lowered); !st) return st;
  }
  std::string_view verified;
  for (size_t i = 0; i < Files.size(); ++i) {
    if (auto st = CheckFoldersAreNotFiles(Files[i].Path, lowered[i], seen, verified); !st) {
      return st;
    }
  }
  return {};
}

}  // namespace qm::manifest
