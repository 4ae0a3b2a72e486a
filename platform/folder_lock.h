// A lock on a folder that keeps two runs of the program from working on it
// at once. It is the system's advisory lock (flock) on the folder's own
// descriptor: the system drops it when the process ends in any way, so a
// crashed or killed run never leaves a stale lock behind.
#ifndef QM_PLATFORM_FOLDER_LOCK_H_
#define QM_PLATFORM_FOLDER_LOCK_H_

#include <chrono>
#include <functional>
#include <string>

#include "platform/context.h"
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

// Whether `path` still leads to the folder that `locked` (from LockFolder)
// holds, by device and inode: false once that folder was moved away,
// removed or replaced by another. A lock holds the folder, not its path, so
// a run that works by path checks this before it changes what it found
// there. Fails only when `path` or `locked` cannot be examined for another
// reason than a missing path.
Expected<bool> StillAt(const File& locked, const std::string& path);

enum class LockMode {
  kShared,     // excludes only an exclusive holder; several may hold it at once
  kExclusive,  // excludes every other holder
};

// Takes the lock of the folder `path` in `mode`, waiting as long as another
// holder's lock excludes it (the same lock as LockFolder's). When the lock
// is not free at once, `on_wait` (if set) is called once before the wait,
// so that a command can say why it stands still. The lock lasts as long as
// the returned File stays open and dies with the process. With `until`,
// the wait tries the lock again every kLockRetry and gives up with
// `until`'s error once that has ended; without, it waits in the system for
// as long as it takes.
Expected<File> LockFolderWaiting(const std::string& path, LockMode mode,
                                 const std::function<void()>& on_wait = {},
                                 const Context* until = nullptr);

// How often a wait that can be cancelled tries the lock again.
inline constexpr std::chrono::milliseconds kLockRetry{50};

}  // namespace qm::plat

#endif  // QM_PLATFORM_FOLDER_LOCK_H_
