// The rules every manifest must pass before anything is done with it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/name_key.h"
#include "manifest/path_set.h"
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

// True when `key` (a name key) is the folder's release record or lies
// inside a folder of that name.
bool OnReleaseRecord(std::string_view key) {
  return key.starts_with(kReleaseRecord) &&
         (key.size() == kReleaseRecord.size() || key[kReleaseRecord.size()] == '/');
}

EntryVerdict JudgeEntry(const File& f, std::string_view key, int64_t chunk_size) {
  EntryVerdict v;
  v.path_ok = SafePath(f.Path) && !key.ends_with(kTempSuffix) && !OnReleaseRecord(key);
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

// The part of `path` before its n-th "/" (n counted from 1).
std::string FolderOf(const std::string& path, size_t n) {
  size_t cut = std::string::npos;
  while (n-- > 0) cut = path.find('/', cut + 1);
  return path.substr(0, cut);
}

// A folder named like a listed file's temporary file (the file's name and
// the suffix, as the file system compares names) stands where that file is
// built, so the file could never be installed or repaired. Looks at every
// folder of `path` (whose name key is `key`), and at `path` itself when
// `whole` (a folder of Dirs). The message names the folder as `path`
// spells it and the file as the list does.
plat::Status CheckNoFolderIsATemporary(const std::string& path, std::string_view key, bool whole,
                                       const PathSet& paths, const std::vector<File>& files) {
  for (size_t at = key.find(kTempSuffix); at != std::string_view::npos;
       at = key.find(kTempSuffix, at + 1)) {
    const size_t end = at + kTempSuffix.size();
    const bool folder = end < key.size() ? key[end] == '/' : whole;
    if (!folder) continue;
    const int64_t file = paths.EntryWithKey(key.substr(0, at));
    if (file < 0) continue;
    const size_t slash = static_cast<size_t>(std::count(key.begin(), key.begin() + end, '/'));
    const std::string named = end < key.size() ? FolderOf(path, slash + 1) : path;
    return plat::Fail(Invalid("%q tem o nome do arquivo temporário de %q",
                              {named, files[static_cast<size_t>(file)].Path}));
  }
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
    if (!SafePath(dir) || OnReleaseRecord(NameKey(dir))) {
      return plat::Fail(Invalid("pasta inválida: %q", {dir}));
    }
  }
  // Every entry's own rules, judged while the keys are made; then, in
  // list order, the first entry that breaks one of them or repeats an
  // earlier one; then every folder that is also a file.
  std::vector<EntryVerdict> verdicts(Files.size());
  PathSet paths;
  auto built = paths.Build(Files, [&](size_t i, std::string_view key) {
    verdicts[i] = JudgeEntry(Files[i], key, ChunkSize);
  });
  if (!built) return built;
  for (size_t i = 0; i < Files.size(); ++i) {
    const EntryVerdict& v = verdicts[i];
    const bool repeated = v.path_ok && !paths.Insert(i);
    if (!v.path_ok || repeated || v.content != EntryVerdict::kContentOk) {
      return EntryStatus(Files[i], v, repeated, ChunkSize);
    }
  }
  std::string_view cursor;
  for (size_t i = 0; i < Files.size(); ++i) {
    if (size_t folder = paths.FolderThatIsAFile(i, cursor); folder != 0) {
      return plat::Fail(
          Invalid("%q é arquivo e pasta ao mesmo tempo", {FolderOf(Files[i].Path, folder)}));
    }
  }
  for (size_t i = 0; i < Files.size(); ++i) {
    if (auto st = CheckNoFolderIsATemporary(Files[i].Path, paths.Key(i), false, paths, Files);
        !st) {
      return st;
    }
  }
  for (const std::string& dir : Dirs) {
    const std::string key = NameKey(dir);
    if (auto st = CheckNoFolderIsATemporary(dir, key, true, paths, Files); !st) return st;
  }
  return {};
}

}  // namespace qm::manifest
