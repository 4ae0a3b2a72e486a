#include "core/publish/prune.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "core/errors/human_bytes/human_bytes.h"
#include "core/publish/mirror_files.h"
#include "core/publish/releases.h"
#include "core/publish/wording.h"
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

// One folder objects/xx, held open, its name xx, and the objects to delete
// from it.
struct DoomedIn {
  plat::Folder folder;
  std::string prefix;
  std::vector<Doomed> objects;
};

// Every object the installer may fetch for `m`: each file's pieces, and
// the whole patcher state file.
void AddUsed(const manifest::Manifest& m, HashSet& used) {
  for (size_t i = 0; i < m.Files.size(); ++i) {
    for (const manifest::Object& obj : m.Objects(i)) used.insert(obj.Hash);
    if (!m.BraskState.empty() && m.Files[i].Path == m.BraskState) used.insert(m.Files[i].SHA256);
  }
}

// The installer follows at most this many redirects from manifest.json.
constexpr int kMaxRedirects = 3;

// The file of this mirror that `redirect`, found in the mirror's file
// `from` (relative to the mirror), leads the installer to, relative to the
// mirror; nothing when that cannot be told from the mirror folder alone.
// Only a plain relative path is followed: letters, digits and "._-~/",
// resolved against `from`'s folder as an address is, staying inside the
// mirror and naming a file, not a folder. Anything else (another server,
// the server's root, escapes, a query) may lead where the mirror folder
// says nothing about.
std::optional<std::string> RedirectTarget(std::string_view from, std::string_view redirect) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '~' || c == '/';
  };
  if (redirect.empty() || redirect.front() == '/' ||
      !std::all_of(redirect.begin(), redirect.end(), plain)) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  const size_t slash = from.rfind('/');
  std::string joined =
      slash == std::string_view::npos ? "" : std::string(from.substr(0, slash + 1));
  joined += redirect;
  std::string_view rest = joined;
  bool folder = false;  // the last part left a folder: ".", ".." or a final "/"
  while (true) {
    const size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    folder = part.empty() || part == "." || part == "..";
    if (part == "..") {
      if (parts.empty()) return std::nullopt;  // above the mirror
      parts.pop_back();
    } else if (part.empty() && end != std::string_view::npos) {
      return std::nullopt;  // "a//b": an empty step the folder cannot hold
    } else if (!folder) {
      parts.push_back(part);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (folder || parts.empty()) return std::nullopt;
  std::string target;
  for (std::string_view part : parts) {
    if (!target.empty()) target += '/';
    target += part;
  }
  return target;
}

// What players read: manifest.json and, when it redirects, the manifests
// its redirects lead to, each read and verified as the installer does.
struct LiveManifest {
  std::vector<std::string> files;  // relative to the mirror, manifest.json first
  manifest::Manifest manifest;     // the last one, which redirects no further
};

plat::Expected<LiveManifest> ReadLive(const std::string& out,
                                      const std::vector<std::string>& keys) {
  LiveManifest live;
  std::string file = "manifest.json";
  for (int redirects = 0;; ++redirects) {
    live.files.push_back(file);
    auto m = OpenRelease({0, file, out + "/" + file}, keys, false);
    if (!m) return plat::Fail(m.error());
    if (m->Redirect.empty()) {
      live.manifest = std::move(*m);
      return live;
    }
    if (redirects == kMaxRedirects) {
      return plat::Fail(plat::NewError(
          plat::Format("%s: redirecionamentos demais na lista de arquivos", {file})));
    }
    auto target = RedirectTarget(file, m->Redirect);
    if (!target) {
      return plat::Fail(plat::NewError(plat::Format(
          "%s redireciona para %q, fora do espelho: a limpeza não sabe o que os jogadores usam",
          {file, m->Redirect})));
    }
    file = *target;
  }
}

// Reads and verifies the live manifest (through its redirects) and the
// newest `keep` releases; returns what they use. Any failure stops the
// prune.
plat::Expected<HashSet> UsedObjects(const LiveManifest& live, const std::vector<Release>& kept,
                                    const std::vector<std::string>& keys) {
  HashSet used;
  AddUsed(live.manifest, used);
  for (const Release& r : kept) {
    auto old = OpenRelease(r, keys, false);
    if (!old) return plat::Fail(old.error());
    AddUsed(*old, used);
  }
  return used;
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
plat::Expected<std::vector<DoomedIn>> UnusedObjects(const plat::Context& ctx,
                                                    const plat::Folder& mirror, const HashSet& used,
                                                    std::chrono::seconds grace) {
  std::vector<DoomedIn> doomed;
  auto objects = RealSub(mirror, "objects");
  if (!objects) return plat::Fail(objects.error());
  if (!*objects) return doomed;
  auto folders = (*objects)->Names();
  if (!folders) return plat::Fail(folders.error());
  const std::time_t now = std::time(nullptr);
  for (const std::string& prefix : *folders) {
    if (ctx.Done()) return plat::Fail(ctx.Err());
    if (prefix.size() != 2 || !IsHash(prefix + std::string(62, '0'))) continue;
    auto folder = RealSub(**objects, prefix);
    if (!folder) return plat::Fail(folder.error());
    if (!*folder) continue;
    auto unused = UnusedIn(**folder, prefix, used, grace, now);
    if (!unused) return plat::Fail(unused.error());
    if (!unused->empty()) doomed.push_back({std::move(**folder), prefix, std::move(*unused)});
  }
  return doomed;
}

plat::Status RemoveAll(const plat::Folder& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (auto st = folder.RemoveIfPresent(name); !st) return st;
  }
  return {};
}

// Removes each folder objects/xx of `doomed`, whose objects are gone, when
// that left it empty. A folder that still holds anything stays, and so does
// every folder the prune took nothing from, or a link in place of one.
plat::Status RemoveEmptied(const plat::Folder& mirror, const std::vector<DoomedIn>& doomed) {
  auto objects = RealSub(mirror, "objects");
  if (!objects) return plat::Fail(objects.error());
  for (const DoomedIn& in : doomed) {
    if (!*objects) break;
    auto st = (*objects)->RemoveEmptyFolder(in.prefix);
    if (!st && !plat::FirstErrnoIs(st.error(), ENOTEMPTY) &&
        !plat::FirstErrnoIs(st.error(), EEXIST) && !plat::IsNotRealFolder(st.error())) {
      return st;
    }
  }
  return {};
}

// The index of the first release that pruning keeps: the live release (the
// newest whose file holds exactly the bytes of `live_path`, the manifest
// players end up reading) and every newer one stay, because a publish may
// be making a newer one live, and so do the `keep` releases before the live
// one. When no release holds the live manifest, every release is older than
// it and the newest `keep` stay.
size_t FirstKept(const std::string& live_path, const std::vector<Release>& releases, size_t keep) {
  size_t live = releases.size();
  if (auto served = ReadWholeFile(live_path)) {
    for (size_t i = releases.size(); i-- > 0;) {
      auto data = ReadWholeFile(releases[i].path);
      if (data && *data == *served) {
        live = i;
        break;
      }
    }
  }
  return live > keep ? live - keep : 0;
}

// The seconds of a duration's unit letter; 0 for any other character.
int64_t UnitSeconds(char unit) {
  switch (unit) {
    case 'd':
      return 86400;
    case 'h':
      return 3600;
    case 'm':
      return 60;
    case 's':
      return 1;
    default:
      return 0;
  }
}

}  // namespace

plat::Expected<PruneResult> Prune(const plat::ContextPtr& ctx, const PruneOptions& opts) {
  if (opts.keys.empty()) {
    return plat::Fail(plat::NewError("nenhuma chave para conferir as versões (-key ou -pub)"));
  }
  std::string out = opts.out;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  auto lock = plat::LockFolderWaiting(out, plat::LockMode::kExclusive, opts.waiting, ctx.get());
  if (!lock) return plat::Fail(lock.error());
  auto mirror = plat::Folder::Open(out, plat::Links::kFollow);
  if (!mirror) return plat::Fail(mirror.error());
  auto releases = ListReleases(out);
  if (!releases) return plat::Fail(releases.error());
  const size_t keep = static_cast<size_t>(std::max<int64_t>(opts.keep, 0));
  auto live = ReadLive(out, opts.keys);
  if (!live) return plat::Fail(live.error());
  const size_t first_kept = FirstKept(out + "/" + live->files.back(), *releases, keep);
  const std::vector<Release> kept(releases->begin() + static_cast<ptrdiff_t>(first_kept),
                                  releases->end());
  auto used = UsedObjects(*live, kept, opts.keys);
  if (!used) return plat::Fail(used.error());
  auto doomed = UnusedObjects(*ctx, *mirror, *used, opts.grace);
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
    const std::string& name = (*releases)[i].name;
    const std::string file = "releases/" + name;
    // A release that the live manifest redirects to is live itself.
    if (std::find(live->files.begin(), live->files.end(), file) != live->files.end()) continue;
    result.releases.push_back(name);
  }
  if (opts.dry_run) return result;
  if (opts.before_deleting) opts.before_deleting();
  for (const DoomedIn& in : *doomed) {
    if (ctx->Done()) return plat::Fail(ctx->Err());
    std::vector<std::string> names;
    for (const Doomed& d : in.objects) names.push_back(d.name);
    if (auto st = RemoveAll(in.folder, names); !st) return plat::Fail(st.error());
  }
  if (auto st = RemoveEmptied(*mirror, *doomed); !st) return plat::Fail(st.error());
  if (*releases_folder) {
    if (auto st = RemoveAll(**releases_folder, result.releases); !st) return plat::Fail(st.error());
  }
  return result;
}

std::string PruneLine(const PruneResult& r, bool dry_run) {
  if (dry_run) {
    return Counted(r.objects, "objeto seria removido", "objetos seriam removidos") + ", " +
           errors::HumanBytes(r.bytes);
  }
  return Counted(r.objects, "objeto removido", "objetos removidos") + ", " +
         SizeWith(r.bytes, "liberado", "liberados");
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
    const int64_t unit = UnitSeconds(text[0]);
    if (unit == 0 || n > (INT64_MAX - total) / unit) return false;
    total += n * unit;
    text.remove_prefix(1);
  }
  out = std::chrono::seconds(total);
  return true;
}

}  // namespace qm::publish
