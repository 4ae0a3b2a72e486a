#include "core/publish/prune.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "core/errors/human_bytes/human_bytes.h"
#include "core/publish/mirror_files.h"
#include "core/publish/releases.h"
#include "manifest/manifest.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/folder_lock.h"
#include "platform/gofmt.h"

namespace qm::publish {
namespace {

using HashSet = std::unordered_set<std::string>;

// An object to delete: its name in its folder, and its size.
struct Doomed {
  std::string name;
  int64_t size = 0;
};

// One folder objects/xx, held open, and the objects to delete from it.
struct DoomedIn {
  plat::Folder folder;
  std::vector<Doomed> objects;
};

bool IsHash(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every object the installer may fetch for `m`: each file's pieces, and
// the whole patcher state file.
void AddUsed(const manifest::Manifest& m, HashSet& used) {
  for (size_t i = 0; i < m.Files.size(); ++i) {
    for (const manifest::Object& obj : m.Objects(i)) used.insert(obj.Hash);
    if (!m.BraskState.empty() && m.Files[i].Path == m.BraskState) used.insert(m.Files[i].SHA256);
  }
}

// Reads and verifies the live manifest and the newest `keep` releases;
// returns what they use. Any failure stops the prune.
plat::Expected<HashSet> UsedObjects(const std::string& out, const std::vector<Release>& kept,
                                    const std::vector<std::string>& keys) {
  HashSet used;
  const Release live{0, "manifest.json", out + "/manifest.json"};
  auto m = OpenRelease(live, keys, false);
  if (!m) return plat::Fail(m.error());
  AddUsed(*m, used);
  for (const Release& r : kept) {
    auto old = OpenRelease(r, keys, false);
    if (!old) return plat::Fail(old.error());
    AddUsed(*old, used);
  }
  return used;
}

// The folder `name` in `parent` when it is a folder of its own; nothing
// when it is missing or is a link (whatever a link leads to is not this
// mirror's, and nothing is ever deleted through one) or no folder at all.
plat::Expected<std::optional<plat::Folder>> RealSub(const plat::Folder& parent,
                                                    std::string_view name) {
  auto sub = parent.Sub(name);
  if (sub) return std::optional<plat::Folder>(std::move(*sub));
  if (plat::IsNotExist(sub.error()) || plat::IsNotRealFolder(sub.error())) {
    return std::optional<plat::Folder>();
  }
  return plat::Fail(sub.error());
}

// The objects of the folder objects/`prefix` that nothing in `used` names
// and whose file has not changed for `grace`.
plat::Expected<std::vector<Doomed>> UnusedIn(const plat::Folder& folder, std::string_view prefix,
                                             const HashSet& used, std::chrono::seconds grace,
                                             std::time_t now) {
  std::vector<Doomed> doomed;
  auto names = folder.Names();
  if (!names) return plat::Fail(names.error());
  for (const std::string& name : *names) {
    if (!IsHash(name) || !name.starts_with(prefix) || used.contains(name)) continue;
    auto info = folder.Entry(name);
    if (!info) return plat::Fail(info.error());
    if (info->kind != plat::FileKind::kRegular || now - info->modified < grace.count()) continue;
    doomed.push_back({name, info->size});
  }
  return doomed;
}

// The objects under the mirror's objects/ that nothing in `used` names and
// whose file has not changed for `grace`, with their folders held open so
// that the deletion happens exactly where the scan looked.
plat::Expected<std::vector<DoomedIn>> UnusedObjects(const plat::Folder& mirror, const HashSet& used,
                                                    std::chrono::seconds grace) {
  std::vector<DoomedIn> doomed;
  auto objects = RealSub(mirror, "objects");
  if (!objects) return plat::Fail(objects.error());
  if (!*objects) return doomed;
  auto folders = (*objects)->Names();
  if (!folders) return plat::Fail(folders.error());
  const std::time_t now = std::time(nullptr);
  for (const std::string& prefix : *folders) {
    if (prefix.size() != 2 || !IsHash(prefix + std::string(62, '0'))) continue;
    auto folder = RealSub(**objects, prefix);
    if (!folder) return plat::Fail(folder.error());
    if (!*folder) continue;
    auto unused = UnusedIn(**folder, prefix, used, grace, now);
    if (!unused) return plat::Fail(unused.error());
    if (!unused->empty()) doomed.push_back({std::move(**folder), std::move(*unused)});
  }
  return doomed;
}

plat::Status RemoveAll(const plat::Folder& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (auto st = folder.RemoveIfPresent(name); !st) return st;
  }
  return {};
}

}  // namespace

plat::Expected<PruneResult> Prune(const PruneOptions& opts) {
  if (opts.keys.empty()) {
    return plat::Fail(plat::NewError("nenhuma chave para conferir as versões (-key ou -pub)"));
  }
  std::string out = opts.out;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  auto lock = plat::LockFolderWaiting(out, plat::LockMode::kExclusive, opts.waiting);
  if (!lock) return plat::Fail(lock.error());
  auto mirror = plat::Folder::Open(out, plat::Links::kFollow);
  if (!mirror) return plat::Fail(mirror.error());
  auto releases = ListReleases(out);
  if (!releases) return plat::Fail(releases.error());
  const size_t keep = static_cast<size_t>(std::max<int64_t>(opts.keep, 0));
  const size_t first_kept = releases->size() > keep ? releases->size() - keep : 0;
  const std::vector<Release> kept(releases->begin() + static_cast<ptrdiff_t>(first_kept),
                                  releases->end());
  auto used = UsedObjects(out, kept, opts.keys);
  if (!used) return plat::Fail(used.error());
  auto doomed = UnusedObjects(*mirror, *used, opts.grace);
  if (!doomed) return plat::Fail(doomed.error());
  // Old release files go only from a releases folder of the mirror's own.
  auto releases_folder = RealSub(*mirror, "releases");
  if (!releases_folder) return plat::Fail(releases_folder.error());

  PruneResult result;
  for (const DoomedIn& in : *doomed) {
    for (const Doomed& d : in.objects) {
      ++result.objects;
      result.bytes += d.size;
    }
  }
  for (size_t i = 0; *releases_folder && i < first_kept; ++i) {
    result.releases.push_back((*releases)[i].name);
  }
  if (opts.dry_run) return result;
  for (const DoomedIn& in : *doomed) {
    std::vector<std::string> names;
    for (const Doomed& d : in.objects) names.push_back(d.name);
    if (auto st = RemoveAll(in.folder, names); !st) return plat::Fail(st.error());
  }
  if (*releases_folder) {
    if (auto st = RemoveAll(**releases_folder, result.releases); !st) return plat::Fail(st.error());
  }
  return result;
}

std::string PruneLine(const PruneResult& r, bool dry_run) {
  const std::string size = errors::HumanBytes(r.bytes);
  if (dry_run) return plat::Format("%d objetos seriam removidos, %s", {r.objects, size});
  return plat::Format("%d objetos removidos, %s liberados", {r.objects, size});
}

bool ParseDuration(std::string_view text, std::chrono::seconds& out) {
  if (text == "0") {
    out = std::chrono::seconds(0);
    return true;
  }
  int64_t total = 0;
  if (text.empty()) return false;
  while (!text.empty()) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr == text.data() || n < 0) return false;
    text.remove_prefix(static_cast<size_t>(ptr - text.data()));
    if (text.empty()) return false;
    const int64_t unit = text[0] == 'h' ? 3600 : text[0] == 'm' ? 60 : text[0] == 's' ? 1 : 0;
    if (unit == 0 || n > (INT64_MAX - total) / unit) return false;
    total += n * unit;
    text.remove_prefix(1);
  }
  out = std::chrono::seconds(total);
  return true;
}

}  // namespace qm::publish
