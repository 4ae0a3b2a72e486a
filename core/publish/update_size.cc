#include "core/publish/update_size.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/errors/human_bytes/human_bytes.h"
#include "core/publish/mirror_files.h"
#include "core/publish/wording.h"
#include "manifest/name_key.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/gofmt.h"

namespace qm::publish {
namespace {

constexpr size_t kReadBlock = 1 << 20;

// The folder an intact install of a release leaves: its files and every
// folder (the files' parents and the manifest's folders), by local name.
class OldFolder {
 public:
  explicit OldFolder(const manifest::Manifest& m) {
    for (size_t i = 0; i < m.Files.size(); ++i) {
      const std::string key = manifest::NameKey(m.Files[i].Path);
      files_.emplace(key, i);
      AddParents(key);
    }
    for (const std::string& dir : m.Dirs) {
      const std::string key = manifest::NameKey(dir);
      folders_.insert(key);
      AddParents(key);
    }
  }

  std::optional<size_t> FileAt(const std::string& key) const {
    auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  bool FolderAt(const std::string& key) const { return folders_.contains(key); }
  bool Exists(const std::string& key) const { return FileAt(key) || FolderAt(key); }
  // True when one of the folders on the way to `key` is a file.
  bool FileOnTheWay(const std::string& key) const {
    for (size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      if (files_.contains(key.substr(0, slash))) return true;
    }
    return false;
  }

 private:
  void AddParents(const std::string& key) {
    for (size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      folders_.insert(key.substr(0, slash));
    }
  }

  std::unordered_map<std::string, size_t> files_;
  std::unordered_set<std::string> folders_;
};

// The bytes of one file of an old release, known through its manifest entry
// and, where needed, read from the mirror's objects.
class OldFile {
 public:
  OldFile(const manifest::Manifest& m, size_t index, const std::string& mirror)
      : file_(m.Files[index]), objects_(m.Objects(index)), mirror_(mirror) {}

  int64_t size() const { return file_.Size; }

  // The SHA-256 (lower-case hex) of bytes [offset, offset + size), which
  // lie inside the file.
  plat::Expected<std::string> RangeHash(int64_t offset, int64_t size) const {
    if (size == 0) return plat::Sha256Hex("");
    for (const manifest::Object& obj : objects_) {
      if (obj.Offset == offset && obj.Size == size) return obj.Hash;
    }
    if (offset == 0 && size == file_.Size) return file_.SHA256;
    return HashFromObjects(offset, size);
  }

 private:
  plat::Expected<std::string> HashFromObjects(int64_t offset, int64_t size) const {
    plat::Sha256 digest;
    const int64_t end = offset + size;
    for (const manifest::Object& obj : objects_) {
      const int64_t lo = std::max(offset, obj.Offset);
      const int64_t hi = std::min(end, obj.Offset + obj.Size);
      if (lo >= hi) continue;
      if (auto st = HashObjectPart(obj.Hash, lo - obj.Offset, hi - lo, digest); !st) {
        return plat::Fail(st.error());
      }
    }
    return digest.HexDigest();
  }

  plat::Status HashObjectPart(const std::string& hash, int64_t from, int64_t size,
                              plat::Sha256& digest) const {
    const std::string path = mirror_ + "/" + manifest::ObjectPath(hash);
    auto file = plat::OpenRegular(path, plat::Access::kRead, plat::Links::kFollow);
    if (!file) return plat::Fail(file.error());
    return ReadRange(*file, from, size, kReadBlock,
                     plat::Format("objeto incompleto no espelho: %s", {path}),
                     [&](std::span<const std::byte> piece, int64_t) -> plat::Status {
                       digest.Update(piece);
                       return {};
                     });
  }

  const manifest::File& file_;
  std::vector<manifest::Object> objects_;
  const std::string& mirror_;
};

// What the installer does with one file: the pieces it must put in place
// (copied when another place holds them, else downloaded), the pieces it
// finds intact, and whether the file counts as rewritten.
struct FileCost {
  std::vector<manifest::Object> jobs;
  std::vector<std::string> intact;  // piece hashes
  bool rewrite = false;
};

// Verifies the pieces of `to`'s file `index` against `old`, as the
// installer verifies a local file. `temp`: `old` is the temporary file of a
// missing finished file, which is moved into place when complete.
plat::Expected<FileCost> VerifyAgainst(const manifest::Manifest& to, size_t index,
                                       const OldFile& old, bool temp) {
  const manifest::File& f = to.Files[index];
  FileCost cost;
  for (const manifest::Object& obj : to.Objects(index)) {
    bool intact = old.size() >= obj.Offset + obj.Size;
    if (intact) {
      auto hash = old.RangeHash(obj.Offset, obj.Size);
      if (!hash) return plat::Fail(hash.error());
      intact = *hash == obj.Hash;
    }
    if (intact) {
      cost.intact.push_back(obj.Hash);
    } else {
      cost.jobs.push_back(obj);
      cost.rewrite = true;
    }
  }
  if (temp || old.size() != f.Size) cost.rewrite = true;
  return cost;
}

plat::Expected<FileCost> CostOfFile(const manifest::Manifest& from, const OldFolder& folder,
                                    const manifest::Manifest& to, size_t index,
                                    const std::string& mirror) {
  const manifest::File& f = to.Files[index];
  const std::string key = manifest::NameKey(f.Path);
  if (folder.FolderAt(key)) {
    return plat::Fail(plat::NewError(plat::Format("%s é uma pasta, esperado arquivo", {f.Path})));
  }
  if (folder.FileOnTheWay(key)) return plat::Fail(plat::PathErrno("stat", f.Path, ENOTDIR));
  if (auto found = folder.FileAt(key)) {
    if (f.Once) return FileCost{};
    return VerifyAgainst(to, index, OldFile(from, *found, mirror), false);
  }
  if (auto temp = folder.FileAt(manifest::NameKey(f.Path + std::string(manifest::kTempSuffix)))) {
    return VerifyAgainst(to, index, OldFile(from, *temp, mirror), true);
  }
  return FileCost{to.Objects(index), {}, true};
}

// The pieces that the files of `from` hold at paths `to` does not use:
// the installer copies from there before it removes them.
void AddLeftBehind(const manifest::Manifest& from, const manifest::Manifest& to,
                   std::unordered_set<std::string>& on_disk) {
  std::unordered_set<std::string> used;
  for (const manifest::File& f : to.Files) used.insert(manifest::NameKey(f.Path));
  for (size_t i = 0; i < from.Files.size(); ++i) {
    if (used.contains(manifest::NameKey(from.Files[i].Path))) continue;
    for (const manifest::Object& obj : from.Objects(i)) on_disk.insert(obj.Hash);
  }
}

// The update line of one earlier release `version`.
std::string CostLine(const std::string& version, const plat::Expected<UpdateCost>& cost) {
  if (!cost) return plat::Format("de %s: custo desconhecido: %v", {version, cost.error()});
  return plat::Format("de %s: %s a baixar, ", {version, errors::HumanBytes(cost->download)}) +
         Counted(cost->rewritten, "arquivo regravado", "arquivos regravados");
}

}  // namespace

plat::Expected<UpdateCost> CostOfUpdate(const manifest::Manifest& from,
                                        const manifest::Manifest& to, const std::string& mirror) {
  const OldFolder folder(from);
  UpdateCost cost;
  bool other_rewritten = false;
  std::vector<manifest::Object> jobs;
  std::unordered_set<std::string> on_disk;
  AddLeftBehind(from, to, on_disk);
  for (size_t i = 0; i < to.Files.size(); ++i) {
    if (!to.BraskState.empty() && to.Files[i].Path == to.BraskState) continue;
    auto file = CostOfFile(from, folder, to, i, mirror);
    if (!file) return plat::Fail(file.error());
    jobs.insert(jobs.end(), file->jobs.begin(), file->jobs.end());
    on_disk.insert(file->intact.begin(), file->intact.end());
    if (file->rewrite) {
      ++cost.rewritten;
      other_rewritten = true;
    }
  }
  // A piece on disk is copied; of a piece that several places need and
  // none holds, one is downloaded and copied to the others.
  for (const manifest::Object& obj : jobs) {
    if (on_disk.insert(obj.Hash).second) cost.download += obj.Size;
  }
  if (to.BraskState.empty()) return cost;
  const manifest::File* state = to.BraskStateFile();
  if (state != nullptr && (other_rewritten || !folder.Exists(manifest::NameKey(state->Path)))) {
    cost.download += state->Size;
    ++cost.rewritten;
  }
  return cost;
}

plat::Expected<std::vector<std::string>> UpdateLines(const std::string& mirror, int64_t current,
                                                     const manifest::Manifest& to, int64_t count) {
  auto releases = ListReleases(mirror);
  if (!releases) return plat::Fail(releases.error());
  std::vector<std::string> lines;
  for (auto it = releases->rbegin(); it != releases->rend(); ++it) {
    if (static_cast<int64_t>(lines.size()) >= count) break;
    if (it->number >= current) continue;
    auto from = OpenRelease(*it, {}, true);
    if (!from) {
      lines.push_back(CostLine(it->name, plat::Fail(from.error())));
      continue;
    }
    lines.push_back(CostLine(from->Version, CostOfUpdate(*from, to, mirror)));
  }
  return lines;
}

}  // namespace qm::publish
