// A lock on a folder that keeps two runs of the program from working on it
// at once. It is the system's advisory lock (flock) on the folder's own
// descriptor: the system drops it when the process ends in any way, so a
// crashed or killed run never leaves a stale lock behind.
#ifndef QM_PLATFORM_FOLDER_LOCK_H_
#define QM_PLATFORM_FOLDER_LOCK_H_

#include <string>

#include "platform/error.h"
#include "platform/file.h"

namespace qm::plat {

// Takes the exclusive lock of the folder `path` without waiting. The lock
// lasts as long as the returned File stays open. When another holder has
// it, fails with "lock <path>: <EWOULDBLOCK's text>" (see IsLockedByOther);
// a path that cannot be opened as a folder fails as the open did.
Expected<File> LockFolder(const std::string& path);

// True when `err` came from LockFolder finding the lock taken.
bool IsLockedByOther(const Error& err);

}  // namespace qm::plat

#endif  // QM_PLATFORM_FOLDER_LOCK_H_
