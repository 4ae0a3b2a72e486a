// The folder's record of the release it holds, and the removal of what a
// later release dropped.
//
// The record is the signed envelope of the last manifest installed in
// full, kept at manifest::kReleaseRecord. It is outside input like any
// download: it counts only when its signature verifies against the
// accepted keys and it validates, and even then it only ever names files
// that may be removed, never files that are trusted as intact.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/install/internal.h"
#include "manifest/name_key.h"
#include "platform/atomic_write.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/path.h"

namespace qm::install {
namespace {

// A record larger than any manifest the installer would load is no record.
constexpr int64_t kMaxRecordBytes = 32 << 20;

std::string recordPath(const Options& opts) {
  return plat::Join(opts.Dir, std::string(manifest::kReleaseRecord));
}

// The whole record, when it is a regular file of a sane size (never read
// through a link); nullopt otherwise.
std::optional<std::string> readRecordBytes(const std::string& path) {
  auto file = plat::OpenRegular(path, plat::Access::kRead, plat::Links::kRefuse);
  if (!file) return std::nullopt;
  auto size = file->Size();
  if (!size || *size > kMaxRecordBytes) return std::nullopt;
  std::string data(static_cast<size_t>(*size), '\0');
  auto n = file->ReadAt(std::as_writable_bytes(std::span(data)), 0);
  if (!n || *n != data.size()) return std::nullopt;
  return data;
}

// The name keys of every file and folder `m` places in the folder: its
// files, their folders and its Dirs.
std::unordered_set<std::string> keysPlacedBy(const manifest::Manifest& m) {
  std::unordered_set<std::string> keys;
  auto addWithFolders = [&](const std::string& path) {
    std::string key = manifest::NameKey(path);
    while (keys.insert(key).second) {
      const size_t slash = key.rfind('/');
      if (slash == std::string::npos) break;
      key.resize(slash);
    }
  };
  for (const manifest::File& f : m.Files) addWithFolders(f.Path);
  for (const std::string& dir : m.Dirs) addWithFolders(dir);
  if (!m.BraskState.empty()) addWithFolders(m.BraskState);
  return keys;
}

// True when every folder between the installation folder and `rel` is a
// real folder, not a link: a removal must never reach through a link to
// somewhere else.
bool foldersAreReal(const std::string& dir, const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    auto info = plat::Lstat(plat::Join(dir, rel.substr(0, slash)));
    if (!info || !info->IsDir()) return false;
  }
  return true;
}

// Removes the regular file `rel` (and its own unfinished download beside
// it) when it is one, reached only through real folders. A failure is
// logged: a file that cannot go is no reason to fail an install that is
// otherwise complete. Returns whether anything was removed.
bool removeDroppedFile(const std::string& rel, const Options& opts) {
  if (!foldersAreReal(opts.Dir, rel)) return false;
  const std::string path = plat::Join(opts.Dir, rel);
  bool removed = false;
  for (const std::string& p : {path, path + std::string(manifest::kTempSuffix)}) {
    auto info = plat::Lstat(p);
    if (!info || info->kind != plat::FileKind::kRegular) continue;
    if (auto gone = plat::Remove(p); !gone) {
      const plat::FmtArg args[] = {gone.error()};
      opts.Log("arquivo que saiu da versão ficou: %v", args);
      continue;
    }
    removed = true;
  }
  return removed;
}

// Removes the folders of `rel`, deepest first, while they are empty, real
// and not placed by the new release.
void removeEmptiedFolders(const std::string& rel, const std::unordered_set<std::string>& placed,
                          const Options& opts) {
  std::string folder = rel;
  for (size_t slash = folder.rfind('/'); slash != std::string::npos; slash = folder.rfind('/')) {
    folder.resize(slash);
    if (placed.contains(manifest::NameKey(folder))) return;
    const std::string path = plat::Join(opts.Dir, folder);
    auto info = plat::Lstat(path);
    if (!info || !info->IsDir()) return;
    if (!plat::Remove(path)) return;  // not empty, or not ours to remove
  }
}

}  // namespace

std::optional<manifest::Manifest> readRecord(const Options& opts) {
  if (opts.Keys.empty()) return std::nullopt;
  auto data = readRecordBytes(recordPath(opts));
  if (!data) return std::nullopt;
  auto m = manifest::Open(*data, opts.Keys, /*allow_unsigned=*/false);
  // A redirect names no files; a record that is one is no record.
  if (!m || !m->Redirect.empty()) return std::nullopt;
  return std::move(*m);
}

void removeDropped(const manifest::Manifest& before, const manifest::Manifest& now,
                   const Options& opts) {
  const std::unordered_set<std::string> placed = keysPlacedBy(now);
  const std::string stateKey = manifest::NameKey(before.BraskState);
  std::vector<std::string> removed;
  for (const manifest::File& f : before.Files) {
    if (f.Once) continue;  // it may hold the player's settings
    const std::string key = manifest::NameKey(f.Path);
    if (placed.contains(key) || (!before.BraskState.empty() && key == stateKey)) continue;
    if (removeDroppedFile(f.Path, opts)) removed.push_back(f.Path);
  }
  // Deepest paths first, so a folder is tried once its whole content went.
  std::sort(removed.begin(), removed.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& rel : removed) removeEmptiedFolders(rel, placed, opts);
}

plat::Status writeRecord(const Options& opts) {
  if (opts.Loaded->Envelope.empty()) return {};  // a manifest built in memory has no envelope
  const std::string path = recordPath(opts);
  plat::AtomicWriteOptions how;
  how.temp = path + std::string(manifest::kTempSuffix);
  return plat::WriteFileAtomic(path, opts.Loaded->Envelope, how);
}

}  // namespace qm::install
