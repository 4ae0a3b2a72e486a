// What differs between operating systems: the free room on a volume and the
// recognition of a full disk.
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
plat::Expected<int64_t> FreeSpace(const std::string& path);

}  // namespace qm::os

#endif  // QM_CORE_OS_OTHER_OS_H_
