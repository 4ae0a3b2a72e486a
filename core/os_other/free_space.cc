#include <cerrno>

#include "core/os_other/important_capacity.h"
#include "core/os_other/os.h"
#include "core/paths/paths.h"

#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statvfs.h>
#endif

namespace qm::os {

plat::Expected<int64_t> FreeSpace(const std::string& path) {
  const std::string p = paths::existingParent(path);
#ifdef __APPLE__
  if (std::optional<int64_t> important = ImportantUsageCapacity(p)) return *important;
  struct statfs st;
  if (::statfs(p.c_str(), &st) != 0) return plat::Fail(plat::PathErrno("statfs", p, errno));
  // f_bsize is the fundamental block size, an unsigned 32-bit value here.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
#else
  struct statvfs st;
  if (::statvfs(p.c_str(), &st) != 0) return plat::Fail(plat::PathErrno("statfs", p, errno));
  // f_bavail counts blocks of the fragment size f_frsize.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
#endif
}

}  // namespace qm::os
