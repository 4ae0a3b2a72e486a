// The temporary files that killed publishes leave in a mirror.
//
// Every file of a mirror is written under a temporary name and renamed
// into place once whole (mirror_files.h, releases.h); a publish killed
// mid-write leaves that name behind, and nothing else would ever remove
// it. While the mirror's lock is held exclusively no publish runs, so
// every such file is then stale.
#ifndef QM_CORE_PUBLISH_STALE_TEMPS_H_
#define QM_CORE_PUBLISH_STALE_TEMPS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/folder.h"

namespace qm::publish {

// Where in a mirror a temporary file of the publisher may lie.
enum class TempPlace {
  kMirror,    // the mirror folder itself: "manifest.json.tmpPID.N"
  kObjects,   // a folder objects/xx: "HASH.tmpPID.N", HASH beginning with xx
  kReleases,  // releases/: ".newPID.N.tmp", and that name + ".tmpPID.N"
};

// True when `name` has the form of a temporary file of the publisher in
// `place`; `prefix` is the folder's xx for kObjects.
bool IsPublisherTemp(TempPlace place, std::string_view name, std::string_view prefix = "");

// Removes every regular file of the mirror `mirror` that has a temporary
// name of the publisher in its place (IsPublisherTemp); nothing else, not
// even a link or folder of such a name, and nothing through a link.
// Returns how many it removed. The caller must hold the mirror's lock
// exclusively (platform/folder_lock.h).
plat::Expected<int64_t> RemoveStaleTemps(const plat::Folder& mirror);

// Removes the stale temporary files of the mirror `out` when its lock is
// free at once: a publish or prune that holds it may own them, and the
// next run on a free mirror removes them instead. Returns how many it
// removed.
plat::Expected<int64_t> RemoveStaleTempsIfIdle(const std::string& out);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_STALE_TEMPS_H_
