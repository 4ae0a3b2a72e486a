// The rules every manifest must pass before anything is done with it.
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "manifest/manifest.h"
#include "platform/gofmt.h"
#include "platform/path.h"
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

bool IsReservedName(std::string_view part) {
  const std::string stem = plat::ToLower(part.substr(0, part.find('.')));
  for (std::string_view name : kReservedNames) {
    if (stem == name) return true;
  }
  return false;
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

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PathSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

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
  std::string lower = plat::ToLower(f.Path);
  if (seen.contains(lower)) return plat::Fail(Invalid("arquivo repetido: %q", {f.Path}));
  seen.insert(lower);
  lowered.push_back(std::move(lower));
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

// Lower-casing keeps every "/" and makes none, so the n-th "/" from the end
// of a path and of its lower-cased form end the same folder.
plat::Status CheckFoldersAreNotFiles(const std::string& path, const std::string& lower,
                                     const PathSet& seen) {
  size_t cut = path.size();
  size_t lower_cut = lower.size();
  while ((cut = LastSlashBefore(path, cut)) != std::string::npos) {
    lower_cut = LastSlashBefore(lower, lower_cut);
    if (seen.contains(std::string_view(lower).substr(0, lower_cut))) {
      return plat::Fail(Invalid("%q é arquivo e pasta ao mesmo tempo", {path.substr(0, cut)}));
    }
  }
  return {};
}

}  // namespace

bool validHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool SafePath(std::string_view p) {
  if (p.empty()) return false;
  if (p.find_first_of(kForbidden) != std::string_view::npos) return false;
  if (p.front() == '/') return false;
  if (plat::Clean(p) != p) return false;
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
  PathSet seen;
  std::vector<std::string> lowered;
  lowered.reserve(Files.size());
  for (const File& f : Files) {
    if (auto st = CheckFile(f, ChunkSize, seen, lowered); !st) return st;
  }
  for (size_t i = 0; i < Files.size(); ++i) {
    if (auto st = CheckFoldersAreNotFiles(Files[i].Path, lowered[i], seen); !st) return st;
  }
  return {};
}

}  // namespace qm::manifest
