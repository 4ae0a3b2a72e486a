#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qm::plat {

Expected<File> LockFolder(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathErrno("open", path, errno));
  File folder(fd, path);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(PathErrno("lock", path, errno));
  return folder;
}

bool IsLockedByOther(const Error& err) {
  auto path = As<PathError>(err);
  return path && path->op() == "lock" && FirstErrnoIs(err, EWOULDBLOCK);
}

}  // namespace qm::plat
