// What differs between operating systems: the free room on a volume, the
// recognition of a full disk and the limit of open files.
#ifndef QM_CORE_OS_OTHER_OS_H_
#define QM_CORE_OS_OTHER_OS_H_

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace qm::os {

// True when the chain of `err` holds an OS error number and the first one is
// ENOSPC ("no space left on device").
bool isDiskFull(const plat::Error& err);

// Bytes available to an unprivileged user on the volume that holds `path`,
// which need not exist yet: the nearest existing ancestor is measured
// (paths::existingParent). The statistics call's failure comes back as a
// PathError ("statfs <path>: ...").
//
// On macOS this is the volume's available capacity for important usage,
// which counts the purgeable space that the system frees on demand; when
// the system does not give it, statfs's count of available blocks. On
// other systems, statvfs's count of available blocks.
plat::Expected<int64_t> FreeSpace(const std::string& path);

// Raises this process's soft limit of open files (RLIMIT_NOFILE) to its
// hard limit, but no higher than 10240, far more than a run needs (macOS
// refuses RLIM_INFINITY and anything above OPEN_MAX, 10240, and above its
// kern.maxfilesperproc, which bounds it further there). Never lowers the
// soft limit. A margin for the whole program, not something any part may
// rely on. Fails with the system's Errno.
plat::Status RaiseOpenFileLimit();

}  // namespace qm::os

#endif  // QM_CORE_OS_OTHER_OS_H_
