// The folder's record of the release it holds, and the removal of what a
// later release dropped.
//
// The record is the signed envelope of the last manifest installed in
// full, kept at manifest::kReleaseRecord. It is outside input like any
// download: it counts only when its signature verifies against the
// accepted keys and it validates, and even then it only ever names files
// that may be removed, never files that are trusted as intact.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/install/internal.h"
#include "manifest/name_key.h"
#include "platform/atomic_write.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/folder.h"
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

// Calls `use` with the folder that holds `rel` inside `root`, reached
// through real folders only: a removal must never reach through a link to
// somewhere else. Returns what `use` returned; false when a folder on the
// way is missing or no real folder.
bool inFolderHolding(const plat::Folder& root, std::string_view rel,
                     const std::function<bool(const plat::Folder&)>& use) {
  std::optional<plat::Folder> at;
  for (size_t start = 0, slash = rel.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = rel.find('/', start)) {
    auto sub = (at ? *at : root).Sub(rel.substr(start, slash - start));
    if (!sub) return false;
    at.emplace(std::move(*sub));
  }
  return use(at ? *at : root);
}

std::string_view lastName(std::string_view rel) { return rel.substr(rel.rfind('/') + 1); }

// Removes the regular file `rel` (and its own unfinished download beside
// it) when it is one. A failure is logged: a file that cannot go is no
// reason to fail an install that is otherwise complete. Returns whether
// anything was removed.
bool removeDroppedFile(const plat::Folder& root, const std::string& rel, const Options& opts) {
  const std::string name(lastName(rel));
  return inFolderHolding(root, rel, [&](const plat::Folder& folder) {
    bool removed = false;
    for (const std::string& n : {name, name + std::string(manifest::kTempSuffix)}) {
      auto entry = folder.Entry(n);
      if (!entry || entry->kind != plat::FileKind::kRegular) continue;
      if (auto gone = folder.RemoveIfPresent(n); !gone) {
        const plat::FmtArg args[] = {gone.error()};
        opts.Log("arquivo que saiu da versão ficou: %v", args);
        continue;
      }
      removed = true;
    }
    return removed;
  });
}

// Removes the folders of `rel`, deepest first, while they are empty, real
// and not placed by the new release.
void removeEmptiedFolders(const plat::Folder& root, const std::string& rel,
                          const std::unordered_set<std::string>& placed) {
  std::string_view folder = rel;
  for (size_t slash = folder.rfind('/'); slash != std::string_view::npos;
       slash = folder.rfind('/')) {
    folder = folder.substr(0, slash);
    if (placed.contains(manifest::NameKey(folder))) return;
    const std::string name(lastName(folder));
    const bool gone = inFolderHolding(root, folder, [&](const plat::Folder& parent) {
      auto entry = parent.Entry(name);
      // Not empty, or not ours to remove, ends the climb.
      return entry && entry->IsDir() && parent.RemoveIfPresent(name);
    });
    if (!gone) return;
  }
}

}  // namespace

recordedRelease readRecord(const Options& opts) {
  recordedRelease out;
  if (opts.Keys.empty()) return out;
  auto data = readRecordBytes(recordPath(opts));
  if (!data) return out;
  if (!opts.Loaded->Envelope.empty() && *data == opts.Loaded->Envelope) {
    out.same = true;
    return out;
  }
  auto m = manifest::Open(*data, opts.Keys, /*allow_unsigned=*/false);
  // A redirect names no files; a record that is one is no record.
  if (!m || !m->Redirect.empty()) return out;
  out.before = std::move(*m);
  return out;
}

void removeDropped(const manifest::Manifest& before, const manifest::Manifest& now,
                   const Options& opts) {
  auto root = plat::Folder::Open(opts.Dir, plat::Links::kFollow);
  if (!root) return;
  const std::unordered_set<std::string> placed = keysPlacedBy(now);
  const std::string stateKey = manifest::NameKey(before.BraskState);
  std::vector<std::string> removed;
  for (const manifest::File& f : before.Files) {
    if (f.Once) continue;  // it may hold the player's settings
    const std::string key = manifest::NameKey(f.Path);
    if (placed.contains(key) || (!before.BraskState.empty() && key == stateKey)) continue;
    if (removeDroppedFile(*root, f.Path, opts)) removed.push_back(f.Path);
  }
  // Deepest paths first, so a folder is tried once its whole content went.
  std::sort(removed.begin(), removed.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& rel : removed) removeEmptiedFolders(*root, rel, placed);
}

plat::Status writeRecord(const Options& opts) {
  if (opts.Loaded->Envelope.empty()) return {};  // a manifest built in memory has no envelope
  const std::string path = recordPath(opts);
  plat::AtomicWriteOptions how;
  how.temp = path + std::string(manifest::kTempSuffix);
  return plat::WriteFileAtomic(path, opts.Loaded->Envelope, how);
}

}  // namespace qm::install
