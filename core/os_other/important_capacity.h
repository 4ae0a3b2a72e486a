// macOS only: the free room that the system reports for "important" use.
//
// On APFS, statfs leaves out purgeable space (caches, local snapshots and
// the like that the system frees on demand), which Finder does count. The
// volume's available capacity for important usage includes it, and is the
// figure an installer should compare its needs with.
#ifndef QM_CORE_OS_OTHER_IMPORTANT_CAPACITY_H_
#define QM_CORE_OS_OTHER_IMPORTANT_CAPACITY_H_

#include <cstdint>
#include <optional>
#include <string>

namespace qm::os {

#ifdef __APPLE__
// Bytes available for important usage on the volume that holds the
// existing path `path`, or nothing when the system does not give the value
// (older systems, some volume kinds, any failure): the caller then falls
// back to statfs.
std::optional<int64_t> ImportantUsageCapacity(const std::string& path);
#endif

}  // namespace qm::os

#endif  // QM_CORE_OS_OTHER_IMPORTANT_CAPACITY_H_
