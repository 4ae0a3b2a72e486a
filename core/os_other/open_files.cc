#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "core/os_other/os.h"

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace qm::os {

namespace {

// Far above what a run needs. macOS refuses a soft limit above OPEN_MAX
// (10240, the same value) or RLIM_INFINITY even when the hard limit is
// unlimited; Linux accepts anything up to the hard limit.
constexpr rlim_t kOpenFileCap = 10240;

// The highest soft limit this system accepts for a process.
rlim_t SystemCap() {
#ifdef __APPLE__
  // macOS also refuses more than its per-process maximum, which a
  // machine's configuration may set below OPEN_MAX.
  int per_process = 0;
  size_t size = sizeof(per_process);
  if (::sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 &&
      per_process > 0) {
    return std::min(kOpenFileCap, static_cast<rlim_t>(per_process));
  }
#endif
  return kOpenFileCap;
}

}  // namespace

plat::Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return plat::Fail(plat::ErrnoError(errno));
  const rlim_t wanted = std::min(limit.rlim_max, SystemCap());
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return {};
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return plat::Fail(plat::ErrnoError(errno));
  return {};
}

}  // namespace qm::os
