// What an update costs the players of an earlier release.
//
// CostOfUpdate predicts, without running anything, the two numbers that the
// installer's closing line shows when it brings an intact folder of the
// release `from` to the release `to`: the bytes it downloads and the files
// it rewrites. It follows the installer's own decisions:
//
//  - a file of `to` is looked up in the folder by its path, as the Mac's
//    file system finds it (letter case and Unicode normalization do not
//    matter); files of `from` that `to` no longer lists are removed at the
//    end, and cost nothing;
//  - a file found there is verified piece by piece: each piece of `to` (its
//    offset and size) is intact when the old file reaches its end and holds
//    exactly those bytes; broken pieces are downloaded, and a file whose
//    pieces are all intact but whose size differs is cut to size. Both
//    count as rewritten;
//  - a file not found is built whole;
//  - a piece to put in place is copied, not downloaded, when it is intact
//    in a file of `to` or held by a file of `from` at a path `to` does not
//    use (a renamed or moved file); of a piece several places need and
//    none holds, one copy is downloaded;
//  - a file marked once is left alone when found;
//  - the patcher state file is never verified; it is put back to its base
//    version (downloaded whole and rewritten) when it is missing or any
//    other file was rewritten.
//
// Whether a piece of `to` is intact is known from the hashes alone when it
// lines up with a piece of the old file; otherwise the old file's bytes are
// read from the mirror's objects (a changed chunk size, a file cut short).
#ifndef QM_CORE_PUBLISH_UPDATE_SIZE_H_
#define QM_CORE_PUBLISH_UPDATE_SIZE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/publish/releases.h"
#include "manifest/manifest.h"
#include "platform/error.h"

namespace qm::publish {

struct UpdateCost {
  int64_t download = 0;   // bytes
  int64_t rewritten = 0;  // files
};

// The cost of updating an intact folder of `from` to `to`. `mirror` is the
// mirror folder whose objects hold the old files' bytes. Fails when an old
// piece that must be read is not there, or when the installer itself would
// stop: a file of `to` where `from` left a folder ("%s é uma pasta, esperado
// arquivo"), or inside what `from` left as a file.
plat::Expected<UpdateCost> CostOfUpdate(const manifest::Manifest& from,
                                        const manifest::Manifest& to, const std::string& mirror);

// One line per release of `mirror` numbered below `current`, newest first,
// at most `count`: "de VERSION: SIZE a baixar, N arquivos regravados" (for
// one file "1 arquivo regravado") for updating to `to`. A release whose cost cannot be known gets
// "de VERSION: custo desconhecido: ERROR" (VERSION is then its file name
// when the release itself cannot be read). Signatures are not checked: the
// publisher wrote these files. Fails only when the releases folder cannot be
// listed.
plat::Expected<std::vector<std::string>> UpdateLines(const std::string& mirror, int64_t current,
                                                     const manifest::Manifest& to, int64_t count);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_UPDATE_SIZE_H_
