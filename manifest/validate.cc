// The rules every manifest must pass before anything is done with it.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/name_key.h"
#include "manifest/side_check.h"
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
  // Every reserved name starts with one of these.
  if (lower_stem.empty() ||
      std::string_view("acnlp").find(lower_stem[0]) == std::string_view::npos) {
    return false;
  }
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

// Hashes of "/"-separated paths, built part by part: a path's hash is its
// folder's hash combined with the hash of its last part, so the hashes of
// all the folders of a path come out of one pass over it (hashing each
// folder afresh costs the square of the path's length, minutes for one deep
// path). Parts are hashed eight bytes per multiplication, and the keys are
// drawn once per process, so no text can be made to collide in advance.
class FolderHash {
  __extension__ typedef unsigned __int128 Product;

 public:
  FolderHash() : keys_(Keys()) {}

  // The hash of the empty path, the folder of a path without "/".
  uint64_t Root() const { return keys_[0]; }

  // The hash of `folder` + "/" + `part` (of `part` alone when `folder` is
  // Root()), from the folder's hash.
  uint64_t Child(uint64_t folder, std::string_view part) const {
    return Mix(folder ^ keys_[1], Part(part) ^ keys_[2]);
  }

  uint64_t Of(std::string_view path) const {
    uint64_t h = Root();
    for (size_t start = 0;;) {
      const size_t end = path.find('/', start);
      h = Child(h, path.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) return h;
      start = end + 1;
    }
  }

 private:
  static uint64_t Mix(uint64_t a, uint64_t b) {
    const Product product = static_cast<Product>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  }

  uint64_t Part(std::string_view s) const {
    uint64_t h = keys_[3] ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      h = Mix(h ^ word, keys_[4]);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    return Mix(h ^ tail, keys_[5]);
  }

  static std::array<uint64_t, 6> Keys() {
    static const std::array<uint64_t, 6> keys = [] {
      std::random_device seed;
      std::mt19937_64 random((uint64_t{seed()} << 32) | seed());
      std::array<uint64_t, 6> k;
      for (uint64_t& key : k) key = random() | 1;  // odd: never a zero factor
      return k;
    }();
    return keys;
  }

  std::array<uint64_t, 6> keys_;
};

// The name keys of a manifest's files, for exact look-ups: open
// addressing over their indexes in `paths` (which outlives the set), eight
// bytes a slot, so many thousands of paths cost no allocation each and
// about one cache miss per look-up.
class PathSet {
 public:
  PathSet(const std::vector<std::string_view>& paths, size_t expected)
      : paths_(paths), slots_(std::bit_ceil(std::max<size_t>(16, 2 * expected))) {}

  // Adds paths[index], whose hash() is `hash`, unless the same text is
  // present; false when it was.
  bool Insert(size_t index, uint64_t hash) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    Slot& slot = Find(paths_[index], hash);
    if (slot.index != 0) return false;
    slot = Slot{Tag(hash), static_cast<uint32_t>(index + 1)};
    ++used_;
    return true;
  }

  // Starts loading the slot where a look-up of `hash` begins: the set is
  // larger than the caches, and its slots are visited in random order.
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  // `hash` is hasher().Of(s), found by the caller.
  bool Contains(std::string_view s, uint64_t hash) const {
    return const_cast<PathSet*>(this)->Find(s, hash).index != 0;
  }

  const FolderHash& hasher() const { return hasher_; }

 private:
  struct Slot {
    uint32_t tag = 0;    // the upper half of the path's hash
    uint32_t index = 0;  // the path's index + 1; 0: the slot is free
  };

  static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

  // The slot that holds `s`, or the free slot where it belongs.
  Slot& Find(std::string_view s, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = Tag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index == 0) return slot;
      if (slot.tag == tag && paths_[slot.index - 1] == s) return slot;
    }
  }

  void Grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.index == 0) continue;
      const std::string_view s = paths_[slot.index - 1];
      Find(s, hasher_.Of(s)) = slot;
    }
  }

  const std::vector<std::string_view>& paths_;
  FolderHash hasher_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The name key of `path`: the path itself when it is its own key (most
// paths), else a key kept in `owned`, whose texts never move.
std::string_view KeyOf(std::string_view path, std::deque<std::string>& owned) {
  if (IsOwnNameKey(path)) return path;
  owned.push_back(NameKey(path));
  return owned.back();
}

// The suffix of a file being built next to its final name. A listed file
// whose name ends so, in any letter case, would be taken for another
// entry's unfinished download.
constexpr std::string_view kTemporarySuffix = ".qmdl";

plat::Error Invalid(std::string_view format, std::initializer_list<plat::FmtArg> args) {
  return plat::NewError(plat::Format(format, args));
}

int64_t ExpectedChunks(int64_t size, int64_t chunk_size) {
  if (size <= chunk_size) return 0;
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

// What one entry's own rules say, found without looking at other entries:
// whether its path may be used, and which of the rules after the duplicate
// rule it breaks first.
struct EntryVerdict {
  enum Content : uint8_t { kContentOk, kBadSizeOrHash, kWrongChunkCount, kBadChunkHash };
  bool path_ok = false;
  Content content = kContentOk;
};

EntryVerdict JudgeEntry(const File& f, std::string_view key, int64_t chunk_size) {
  EntryVerdict v;
  v.path_ok = SafePath(f.Path) && !key.ends_with(kTemporarySuffix);
  if (f.Size < 0 || !validHash(f.SHA256)) {
    v.content = EntryVerdict::kBadSizeOrHash;
  } else if (static_cast<int64_t>(f.Chunks.size()) != ExpectedChunks(f.Size, chunk_size)) {
    v.content = EntryVerdict::kWrongChunkCount;
  } else {
    for (const std::string& chunk : f.Chunks) {
      if (!validHash(chunk)) {
        v.content = EntryVerdict::kBadChunkHash;
        break;
      }
    }
  }
  return v;
}

// The message of the first rule that entry `f` breaks, the duplicate rule
// (`repeated`) in its place among its own.
plat::Status EntryStatus(const File& f, const EntryVerdict& v, bool repeated, int64_t chunk_size) {
  if (!v.path_ok) return plat::Fail(Invalid("caminho inválido: %q", {f.Path}));
  if (repeated) return plat::Fail(Invalid("arquivo repetido: %q", {f.Path}));
  switch (v.content) {
    case EntryVerdict::kContentOk:
      return {};
    case EntryVerdict::kBadSizeOrHash:
      return plat::Fail(Invalid("hash/tamanho inválido em %q", {f.Path}));
    case EntryVerdict::kWrongChunkCount:
      return plat::Fail(Invalid(
          "%q: %d pedaços, esperado %d",
          {f.Path, static_cast<int64_t>(f.Chunks.size()), ExpectedChunks(f.Size, chunk_size)}));
    case EntryVerdict::kBadChunkHash:
      return plat::Fail(Invalid("hash de pedaço inválido em %q", {f.Path}));
  }
  return {};
}

// Each entry's key, its hash and its own verdict, for the entries
// [begin, end). Texts made for keys are kept in `owned`.
struct EntryFacts {
  std::vector<std::string_view> keys;
  std::vector<uint64_t> hashes;
  std::vector<EntryVerdict> verdicts;
};

void JudgeEntries(const std::vector<File>& files, int64_t chunk_size, const FolderHash& hasher,
                  size_t begin, size_t end, EntryFacts& facts, std::deque<std::string>& owned) {
  for (size_t i = begin; i < end; ++i) {
    facts.keys[i] = KeyOf(files[i].Path, owned);
    facts.hashes[i] = hasher.Of(facts.keys[i]);
    facts.verdicts[i] = JudgeEntry(files[i], facts.keys[i], chunk_size);
  }
}

// From this many entries on, the second half of them is judged on a thread
// of its own.
constexpr size_t kSplitEntries = 8192;

// The part of `path` before its n-th "/" (n counted from 1).
std::string FolderOf(const std::string& path, size_t n) {
  size_t cut = std::string::npos;
  while (n-- > 0) cut = path.find('/', cut + 1);
  return path.substr(0, cut);
}

// Walks the path's name key only (the original is read again just to name
// a failure): a key keeps every "/" and makes none, so the n-th "/" of a
// path and of its key end the same folder. One pass from
// the start extends the hash of the folder part by part; the nearest folder
// that is a file is the last one found.
//
// `verified` is a folder's key whose every parent is known not to be
// a file; the folders this path shares with it are not looked up (files in
// one folder usually follow each other), and then it holds this path's
// folder.
plat::Status CheckFoldersAreNotFiles(const std::string& path, std::string_view key,
                                     const PathSet& seen, std::string_view& verified) {
  // Most often the entry before was in the same folder: nothing to look up.
  const size_t known_size = verified.size();
  if (known_size != 0 && key.size() > known_size && key[known_size] == '/' &&
      std::memcmp(key.data(), verified.data(), known_size) == 0 &&
      std::memchr(key.data() + known_size + 1, '/', key.size() - known_size - 1) == nullptr) {
    return {};
  }
  // The folders of `key` no longer than this are `verified` or its parents.
  const size_t common = static_cast<size_t>(
      std::mismatch(key.begin(), key.end(), verified.begin(), verified.end()).first - key.begin());
  const FolderHash& hasher = seen.hasher();
  uint64_t hash = hasher.Root();
  size_t slashes = 0;
  size_t nearest_file = 0;  // which "/" ends it, counted from 1; 0: none
  size_t last_slash = std::string_view::npos;
  for (size_t start = 0, i = key.find('/'); i != std::string_view::npos; i = key.find('/', i + 1)) {
    hash = hasher.Child(hash, key.substr(start, i - start));
    start = i + 1;
    last_slash = i;
    ++slashes;
    const bool known = i <= common && (i == verified.size() || verified[i] == '/');
    if (!known && seen.Contains(key.substr(0, i), hash)) nearest_file = slashes;
  }
  if (nearest_file != 0) {
    return plat::Fail(
        Invalid("%q é arquivo e pasta ao mesmo tempo", {FolderOf(path, nearest_file)}));
  }
  if (last_slash != std::string_view::npos) verified = key.substr(0, last_slash);
  return {};
}

}  // namespace

bool validHash(std::string_view s) {
  // Sixteen digits at a time and no early exit: a manifest holds many
  // thousands of hashes, and branching on each random digit costs more
  // than reading them all.
  typedef unsigned char Bytes __attribute__((vector_size(16)));
  if (s.size() != 64) return false;
  Bytes bad{};
  for (size_t i = 0; i < 64; i += 16) {
    Bytes c;
    std::memcpy(&c, s.data() + i, 16);
    const Bytes digit = (Bytes)((Bytes)(c - '0') < 10);  // all ones where it holds
    const Bytes letter = (Bytes)((Bytes)(c - 'a') < 6);
    bad |= (Bytes) ~(digit | letter);
  }
  uint64_t halves[2];
  std::memcpy(halves, &bad, 16);
  return (halves[0] | halves[1]) == 0;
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
  // Every entry's own rules first (on two threads for many entries), then
  // the duplicate rule in list order, each look-up's slot loaded ahead.
  const size_t n = Files.size();
  EntryFacts facts;
  facts.keys.resize(n);  // views into the paths or into `owned`
  facts.hashes.resize(n);
  facts.verdicts.resize(n);
  PathSet seen(facts.keys, n);
  std::deque<std::string> owned, owned_by_helper;
  const size_t half = n >= kSplitEntries ? n / 2 : n;
  std::optional<SideCheck> helper;
  if (half < n) {
    helper.emplace([&]() -> plat::Status {
      JudgeEntries(Files, ChunkSize, seen.hasher(), half, n, facts, owned_by_helper);
      return {};
    });
  }
  JudgeEntries(Files, ChunkSize, seen.hasher(), 0, half, facts, owned);
  if (helper) {
    if (auto st = helper->Wait(); !st) return st;
  }
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) seen.Prefetch(facts.hashes[i + kAhead]);
    const EntryVerdict& v = facts.verdicts[i];
    const bool repeated = v.path_ok && !seen.Insert(i, facts.hashes[i]);
    if (!v.path_ok || repeated || v.content != EntryVerdict::kContentOk) {
      return EntryStatus(Files[i], v, repeated, ChunkSize);
    }
  }
  const std::vector<std::string_view>& keys = facts.keys;
  std::string_view verified;
  for (size_t i = 0; i < Files.size(); ++i) {
    if (auto st = CheckFoldersAreNotFiles(Files[i].Path, keys[i], seen, verified); !st) {
      return st;
    }
  }
  return {};
}

}  // namespace qm::manifest
