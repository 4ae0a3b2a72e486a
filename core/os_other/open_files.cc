#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "core/os_other/os.h"

namespace qm::os {

namespace {

// macOS refuses a soft limit above OPEN_MAX (and RLIM_INFINITY) even when
// the hard limit is unlimited; Linux refuses one above its nr_open. This
// bound is far above what a run needs and accepted by both.
constexpr rlim_t kOpenFileCap = 10240;

}  // namespace

plat::Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return plat::Fail(plat::ErrnoError(errno));
  const rlim_t wanted = std::min(limit.rlim_max, kOpenFileCap);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return {};
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return plat::Fail(plat::ErrnoError(errno));
  return {};
}

}  // namespace qm::os
