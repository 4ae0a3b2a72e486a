#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::plat {

namespace {

Expected<File> OpenFolder(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathErrno("open", path, errno));
  return File(fd, path);
}

// flock(2) with `operation`, retried when a signal interrupts it; the
// errno of the failure, or 0.
int FlockErrno(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Tries the lock again every kLockRetry until it is free or `until` has
// ended. The errno of a failure, 0 once the lock is held, or -1 when
// `until` ended first.
int RetryLock(int fd, int operation, const Context& until) {
  for (;;) {
    if (until.WaitUntil(std::chrono::steady_clock::now() + kLockRetry)) return -1;
    const int err = FlockErrno(fd, operation | LOCK_NB);
    if (err != EWOULDBLOCK) return err;
  }
}

}  // namespace

Expected<File> LockFolder(const std::string& path) {
  auto folder = OpenFolder(path);
  if (!folder) return folder;
  if (int err = FlockErrno(folder->fd(), LOCK_EX | LOCK_NB); err != 0) {
    return Fail(PathErrno("lock", path, err));
  }
  return folder;
}

Expected<File> LockFolderWaiting(const std::string& path, LockMode mode,
                                 const std::function<void()>& on_wait, const Context* until) {
  auto folder = OpenFolder(path);
  if (!folder) return folder;
  const int operation = mode == LockMode::kShared ? LOCK_SH : LOCK_EX;
  int err = FlockErrno(folder->fd(), operation | LOCK_NB);
  if (err == EWOULDBLOCK) {
    if (on_wait) on_wait();
    err = until ? RetryLock(folder->fd(), operation, *until) : FlockErrno(folder->fd(), operation);
  }
  if (err < 0) return Fail(until->Err());
  if (err != 0) return Fail(PathErrno("lock", path, err));
  return folder;
}

bool IsLockedByOther(const Error& err) {
  auto path = As<PathError>(err);
  return path && path->op() == "lock" && FirstErrnoIs(err, EWOULDBLOCK);
}

Expected<bool> StillAt(const File& locked, const std::string& path) {
  struct stat held {};
  if (::fstat(locked.fd(), &held) != 0) return Fail(PathErrno("stat", path, errno));
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(PathErrno("stat", path, errno));
  }
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace qm::plat
