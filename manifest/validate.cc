// The rules every manifest must pass before anything is done with it.
#include <algorithm>
#include <array>
#include <bit>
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

// A set of texts that live elsewhere for as long as the set: open
// addressing over views, so a manifest of many thousands of files costs no
// allocation per path and about one cache miss per look-up.
class PathSet {
 public:
  explicit PathSet(size_t expected) : slots_(std::bit_ceil(std::max<size_t>(16, 2 * expected))) {}

  // Adds `s` unless it is present; false when it was.
  bool Insert(std::string_view s) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    Slot& slot = Find(s, Hash(s));
    if (slot.data != nullptr) return false;
    slot = Slot{Hash(s), s.data(), s.size()};
    ++used_;
    return true;
  }

  bool Contains(std::string_view s) const {
    return const_cast<PathSet*>(this)->Find(s, Hash(s)).data != nullptr;
  }

 private:
  struct Slot {
    size_t hash = 0;
    const char* data = nullptr;  // none: the slot is free
    size_t size = 0;
  };

  static size_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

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

size_t LastSlashBefore(std::string_view s, size_t end) {
  return end == 0 ? std::string_view::npos : s.rfind('/', end - 1);
}

// True when `folder` is `done` or one of its parents.
bool IsFolderOf(std::string_view folder, std::string_view done) {
  return done.starts_with(folder) && (done.size() == folder.size() || done[folder.size()] == '/');
}

// The part of `path` before its n-th "/" from the end (n counted from 1).
std::string FolderOf(const std::string& path, int n) {
  size_t cut = path.size();
  while (n-- > 0) cut = LastSlashBefore(path, cut);
  return path.substr(0, cut);
}

// Walks the lower-cased path only (the original is read again just to name
// a failure): lower-casing keeps every "/" and makes none, so the n-th "/"
// from the end of a path and of its lower-cased form end the same folder.
//
// `verified` is a lower-cased folder whose every parent is known not to be
// a file; the walk stops there (files in one folder usually follow each
// other) and then holds this path's folder.
plat::Status CheckFoldersAreNotFiles(const std::string& path, std::string_view lower,
                                     const PathSet& seen, std::string_view& verified) {
  size_t cut = lower.size();
  int depth = 0;
  std::string_view folder;
  while ((cut = LastSlashBefore(lower, cut)) != std::string::npos) {
    ++depth;
    const std::string_view prefix = lower.substr(0, cut);
    if (folder.empty()) folder = prefix;
    if (IsFolderOf(prefix, verified)) break;
    if (seen.Contains(prefix)) {
      return plat::Fail(Invalid("%q é arquivo e pasta ao mesmo tempo", {FolderOf(path, depth)}));
    }
  }
  if (!folder.empty()) verified = folder;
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
