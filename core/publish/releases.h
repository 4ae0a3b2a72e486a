// The releases kept in a mirror: MIRROR/releases/NNNNNN-VERSION.json.
//
// Every publish keeps a copy of the signed envelope it serves, numbered 1,
// 2, 3, ... (six to eighteen digits, zero-padded to six), before
// manifest.json is replaced. A name with a longer number is no release. The installer never reads
// this folder; the publisher reads it to tell what an update costs the players of each earlier
// release, and to know which objects pruning must keep.
#ifndef QM_CORE_PUBLISH_RELEASES_H_
#define QM_CORE_PUBLISH_RELEASES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "platform/error.h"

namespace qm::publish {

struct Release {
  int64_t number = 0;
  std::string name;  // the file name within releases/
  std::string path;  // the file's path
};

// "releases" under the mirror folder `mirror`.
std::string ReleasesFolder(const std::string& mirror);

// The file name of release `number` of `version`: the number with at least
// six digits, "-", the version with every byte other than an ASCII letter,
// digit, ".", "_", "+" or "-" replaced by "_" (a leading "." too, so no name
// is hidden or a path step), at most 100 bytes of it, and ".json".
std::string ReleaseFileName(int64_t number, std::string_view version);

// The releases of `mirror`, oldest first (by number, then name). Files whose
// names do not have the form above are not releases and are left out; a
// mirror without a releases folder has none.
plat::Expected<std::vector<Release>> ListReleases(const std::string& mirror);

// Keeps `envelope` as the next release of `mirror`: numbered one above the
// highest present (1 for the first; a failure naming the newest release
// when that is the last eighteen-digit number), written whole under a temporary name
// and then linked to its final name, so that a reader never sees half a
// release and a publish running at the same time never replaces it (two
// such publishes may share a number; the names still differ, or the second
// takes the next number).
plat::Expected<Release> KeepRelease(const std::string& mirror, std::string_view version,
                                    std::string_view envelope);

// True when `name` is a temporary name that KeepRelease writes in the
// releases folder: the release's own temporary name, or the one through
// which that is written (mirror_files.h's ServedFile).
bool IsReleaseTemp(std::string_view name);

// The manifest of `release`, opened as the installer opens a manifest: the
// signature checked against `keys` (unless `keys` is empty and
// `allow_unsigned` is set), then parsed and validated. A failure names the
// release's file: "<path>: <error>".
plat::Expected<manifest::Manifest> OpenRelease(const Release& release,
                                               const std::vector<std::string>& keys,
                                               bool allow_unsigned);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_RELEASES_H_
