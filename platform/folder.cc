/*
 * Once Open has resolved the path, the operations go through the held descriptor with the *at
 * calls, and the path text serves the error messages. Sub yields another Folder, so a caller can
 * walk down a tree one real folder at a time, listing with Names, examining with Entry and
 * removing entries at each level.
 */
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/eintr.h"
#include "platform/posix_calls.h"

namespace qm::plat {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

Expected<Folder> Folder::Open(const std::string& path, Links links) {
  const int flags = kFolderFlags | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const int fd = RetryEintr([&] { return ::open(path.c_str(), flags); });
  if (fd < 0) return Fail(PathErrno("open", path, errno));
  return Folder(File(fd, path));
}

std::string Folder::PathOf(std::string_view name) const { return path() + "/" + std::string(name); }

Expected<Folder> Folder::Sub(std::string_view name) const {
  // The view need not end in a zero byte, which the system call requires, hence the copy.
  const std::string sub(name);
  const int fd =
      RetryEintr([&] { return ::openat(dir_.fd(), sub.c_str(), kFolderFlags | O_NOFOLLOW); });
  if (fd < 0) return Fail(PathErrno("open", PathOf(name), errno));
  return Folder(File(fd, PathOf(name)));
}

// Opening "." anew, instead of duplicating the held descriptor, gives each listing its own read
// position, so a second call starts at the beginning again.
Expected<std::vector<std::string>> Folder::Names() const {
  // The listing gets a descriptor of its own (closedir closes it), opened
  // at this very folder.
  const int fd = RetryEintr([&] { return ::openat(dir_.fd(), ".", kFolderFlags); });
  if (fd < 0) return Fail(PathErrno("open", path(), errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // On failure the descriptor is still ours to close, and close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return Fail(PathErrno("open", path(), code));
  }
  return posix::ReadNames(dir, path());
}

Expected<FileInfo> Folder::Entry(std::string_view name) const {
  const std::string entry(name);
  struct stat st;
  if (RetryEintr([&] { return ::fstatat(dir_.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    return Fail(PathErrno("lstat", PathOf(name), errno));
  }
  return posix::InfoOf(st);
}

Status Folder::RemoveIfPresent(std::string_view name) const {
  const std::string entry(name);
  if (RetryEintr([&] { return ::unlinkat(dir_.fd(), entry.c_str(), 0); }) == 0 || errno == ENOENT) {
    return {};
  }
  // Kept because the second attempt overwrites errno. For a folder with entries the second error,
  // ENOTEMPTY, is reported; for a plain file it is ENOTDIR, and this first one is reported
  // instead.
  const int unlink_code = errno;
  if (RetryEintr([&] { return ::unlinkat(dir_.fd(), entry.c_str(), AT_REMOVEDIR); }) == 0) {
    return {};
  }
  // rmdir's error says more unless the entry simply was no folder.
  const int code = errno != ENOTDIR ? errno : unlink_code;
  return Fail(PathErrno("remove", PathOf(name), code));
}

Status Folder::RemoveEmptyFolder(std::string_view name) const {
  const std::string entry(name);
  // AT_REMOVEDIR makes this an rmdir. Unlike in RemoveIfPresent, a missing entry is a failure.
  if (RetryEintr([&] { return ::unlinkat(dir_.fd(), entry.c_str(), AT_REMOVEDIR); }) == 0) {
    return {};
  }
  return Fail(PathErrno("remove", PathOf(name), errno));
}

bool IsNotRealFolder(const Error& err) {
  // Systems differ in which code they give for a link when O_DIRECTORY and O_NOFOLLOW are
  // combined, so the answer does not tell a link from a file.
  return FirstErrnoIs(err, ELOOP) || FirstErrnoIs(err, ENOTDIR);
}

}  // namespace qm::plat
