/*
 * Climbs from a cleaned path through its parents until Stat succeeds.
 */
#include "core/paths/paths.h"

#include "platform/files.h"
#include "platform/path.h"

namespace qm::paths {

std::string existingParent(std::string_view path) {
  std::string p = plat::Clean(path);
  while (!plat::Stat(p)) {
    std::string parent = plat::Dir(p);
    // Dir of "/" or "." is itself; without this test the loop would never end.
    if (parent == p) break;
    p = std::move(parent);
  }
  return p;
}

}  // namespace qm::paths
