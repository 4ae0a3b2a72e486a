/*
 * Splits a path into a starting descriptor and a remainder, so that the system walks just the
 * remainder. Open keeps the descriptor with its text prefix, StartOf matches a path against that
 * prefix, and the path operations pass both results on, together with the whole path for their
 * errors.
 */
#include "platform/rooted.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <utility>

#include "platform/eintr.h"
#include "platform/path.h"
#include "platform/posix_calls.h"

namespace qm::plat {

Expected<Rooted> Rooted::Open(const std::string& dir) {
  const int fd =
      RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(PathErrno("open", dir, errno));
  File held(fd, dir);
  std::string prefix = Clean(dir);
  // Clean leaves "/" as it is, so the root does not get a second slash.
  if (prefix.back() != '/') prefix += '/';
  return Rooted(std::move(held), std::move(prefix));
}

// The match is purely textual: with prefix "/data/", "/data/x/y" gives "x/y", while "/data/" and
// "/database" start from AT_FDCWD. `rest` points into `path`, which must outlive its use.
int Rooted::StartOf(const std::string& path, const char** rest) const {
  // Only a path with something after the prefix is below the folder.
  if (dir_.IsOpen() && path.size() > prefix_.size() && path.starts_with(prefix_)) {
    *rest = path.c_str() + prefix_.size();
    return dir_.fd();
  }
  *rest = path.c_str();
  return AT_FDCWD;
}

Expected<FileInfo> Rooted::Stat(const std::string& path) const {
  const char* rest = nullptr;
  const int start = StartOf(path, &rest);
  return posix::StatAt(start, rest, path);
}

Status Rooted::Remove(const std::string& path) const {
  const char* rest = nullptr;
  const int start = StartOf(path, &rest);
  return posix::RemoveAt(start, rest, path);
}

Expected<File> Rooted::OpenRegular(const std::string& path, Access access, Links links) const {
  const char* rest = nullptr;
  const int start = StartOf(path, &rest);
  return posix::OpenRegularAt(start, rest, path, access, links);
}

Status Rooted::Rename(const std::string& from, const std::string& to) const {
  const char* fromRest = nullptr;
  const char* toRest = nullptr;
  // Each side is resolved alone, so one may lie outside the folder.
  const int fromStart = StartOf(from, &fromRest);
  const int toStart = StartOf(to, &toRest);
  if (RetryEintr([&] { return ::renameat(fromStart, fromRest, toStart, toRest); }) != 0) {
    return Fail(std::make_shared<LinkError>("rename", from, to, ErrnoError(errno)));
  }
  return {};
}

}  // namespace qm::plat
