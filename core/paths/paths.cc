#include "core/paths/paths.h"

#include <sys/stat.h>

#include "platform/path.h"

namespace qm::paths {

std::string existingParent(std::string_view path) {
  std::string p = plat::Clean(path);
  struct stat st;
  while (::stat(p.c_str(), &st) != 0) {
    std::string parent = plat::Dir(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  return p;
}

}  // namespace qm::paths
