/*
 * Deletes the temporary files that interrupted publishes left in a mirror. RemoveStaleTempsIfIdle
 * takes the mirror's lock and keeps it while RemoveStaleTemps goes through the mirror folder,
 * releases/ and the two-character folders of objects/. RemoveStaleTemps takes no lock itself, so
 * its caller must hold one. IsPublisherTemp decides by name alone, with a different rule for each
 * place. The first failure ends the run, and files removed by then stay removed.
 */
#include "core/publish/stale_temps.h"

#include <vector>

#include "core/publish/mirror_files.h"
#include "core/publish/releases.h"
#include "platform/folder_lock.h"

namespace qm::publish {
namespace {

// Removes the regular files of `folder` that have a temporary name of the
// publisher in `place`; adds their number to `removed`.
plat::Status RemoveTempsIn(const plat::Folder& folder, TempPlace place, std::string_view prefix,
                           int64_t& removed) {
  auto names = folder.Names();
  if (!names) return plat::Fail(names.error());
  for (const std::string& name : *names) {
    if (!IsPublisherTemp(place, name, prefix)) continue;
    auto info = folder.Entry(name);
    if (!info) {
      // The listing may be older than the folder: a name gone since then is no failure.
      if (plat::IsNotExist(info.error())) continue;
      return plat::Fail(info.error());
    }
    if (info->kind != plat::FileKind::kRegular) continue;
    if (auto st = folder.RemoveIfPresent(name); !st) return st;
    ++removed;
  }
  return {};
}

// The same for the folder `name` of `parent`, when it is a real folder.
plat::Status RemoveTempsInSub(const plat::Folder& parent, std::string_view name, TempPlace place,
                              std::string_view prefix, int64_t& removed) {
  auto sub = RealSub(parent, name);
  if (!sub) return plat::Fail(sub.error());
  if (!*sub) return {};
  return RemoveTempsIn(**sub, place, prefix, removed);
}

}  // namespace

bool IsPublisherTemp(TempPlace place, std::string_view name, std::string_view prefix) {
  switch (place) {
    case TempPlace::kMirror:
      return IsServedTemp(name, "manifest.json");
    case TempPlace::kObjects:
      // A finished object is named by its 64-character hash alone, so the length test leaves it
      // out. The hash must also begin with its folder's name: under "ab", a name starting with
      // "cd" is left alone.
      return name.size() > 64 && IsHash(name.substr(0, 64)) && !prefix.empty() &&
             name.starts_with(prefix) && IsServedTemp(name, name.substr(0, 64));
    case TempPlace::kReleases:
      return IsReleaseTemp(name);
  }
  return false;
}

plat::Expected<int64_t> RemoveStaleTemps(const plat::Folder& mirror) {
  int64_t removed = 0;
  if (auto st = RemoveTempsIn(mirror, TempPlace::kMirror, "", removed); !st) {
    return plat::Fail(st.error());
  }
  if (auto st = RemoveTempsInSub(mirror, "releases", TempPlace::kReleases, "", removed); !st) {
    return plat::Fail(st.error());
  }
  auto objects = RealSub(mirror, "objects");
  if (!objects) return plat::Fail(objects.error());
  if (!*objects) return removed;
  auto folders = (*objects)->Names();
  if (!folders) return plat::Fail(folders.error());
  for (const std::string& prefix : *folders) {
    // Padding to 64 characters lets IsHash judge a two-character name: "ab" passes, "zz" is passed
    // over.
    if (prefix.size() != 2 || !IsHash(prefix + std::string(62, '0'))) continue;
    if (auto st = RemoveTempsInSub(**objects, prefix, TempPlace::kObjects, prefix, removed); !st) {
      return plat::Fail(st.error());
    }
  }
  return removed;
}

plat::Expected<int64_t> RemoveStaleTempsIfIdle(const std::string& out) {
  auto lock = plat::LockFolder(out);
  if (!lock) {
    // Another run holds the mirror, so a temporary file found now might still be in use; leaving
    // it there is not a failure.
    if (plat::IsLockedByOther(lock.error())) return 0;
    return plat::Fail(lock.error());
  }
  auto mirror = plat::Folder::Open(out, plat::Links::kFollow);
  if (!mirror) return plat::Fail(mirror.error());
  return RemoveStaleTemps(*mirror);
}

}  // namespace qm::publish
