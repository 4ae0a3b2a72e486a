#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/eintr.h"
#include "platform/path.h"
#include "platform/posix_calls.h"

namespace qm::plat {
namespace {

using posix::InfoOf;

// The parent of `path` as MkdirAll walks it: everything before the last
// element, trailing slashes dropped; empty when there is none.
std::string ParentForMkdir(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // trailing slashes
  while (end > 0 && path[end - 1] != '/') --end;  // the last element
  while (end > 1 && path[end - 1] == '/') --end;  // the separator
  return path.substr(0, end);
}

// The elements of `path` as written, without empty ones: no "." or ".." is
// taken away, as only the system can tell where a ".." after a link leads.
std::vector<std::string> Elements(const std::string& path) {
  std::vector<std::string> elems;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) elems.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elems;
}

// True when `path` exists; a missing element, or one that is no folder,
// means it does not.
Expected<bool> Exists(const std::string& path) {
  struct stat st;
  if (RetryEintr([&] { return ::stat(path.c_str(), &st); }) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(PathErrno("stat", path, errno));
}

}  // namespace

Expected<std::string> ResolvedPath(const std::string& path) {
  std::string existing = path.starts_with('/') ? "/" : ".";
  const std::vector<std::string> elems = Elements(path);
  size_t found = 0;
  for (; found < elems.size(); ++found) {
    const std::string next = (existing == "/" ? "/" : existing + "/") + elems[found];
    auto there = Exists(next);
    if (!there) return Fail(there.error());
    if (!*there) break;
    existing = next;
  }
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(existing.c_str(), nullptr),
                                                         &std::free);
  if (!real) return Fail(PathErrno("realpath", existing, errno));
  std::string resolved = real.get();
  for (size_t i = found; i < elems.size(); ++i) resolved += "/" + elems[i];
  return Clean(resolved);
}

Expected<FileInfo> Stat(const std::string& path) {
  return posix::StatAt(AT_FDCWD, path.c_str(), path);
}

bool IsNotExist(const Error& err) { return FirstErrnoIs(err, ENOENT); }

Expected<std::vector<std::string>> ListFolder(const std::string& path) {
  DIR* dir = nullptr;
  do {
    dir = ::opendir(path.c_str());
  } while (dir == nullptr && errno == EINTR);
  if (dir == nullptr) return Fail(PathErrno("open", path, errno));
  return posix::ReadNames(dir, path);
}

Status MkdirAllExact(const std::string& path, unsigned perm) {
  if (Status made = MkdirAll(path, perm); !made) return made;
  if (RetryEintr([&] { return ::chmod(path.c_str(), static_cast<mode_t>(perm)); }) != 0) {
    return Fail(PathErrno("chmod", path, errno));
  }
  return {};
}

Status MkdirAll(const std::string& path, unsigned perm) {
  if (auto info = Stat(path)) {
    if (info->IsDir()) return {};
    return Fail(PathErrno("mkdir", path, ENOTDIR));
  }
  std::string parent = ParentForMkdir(path);
  if (!parent.empty() && parent != path) {
    if (auto st = MkdirAll(parent, perm); !st) return st;
  }
  if (RetryEintr([&] { return ::mkdir(path.c_str(), static_cast<mode_t>(perm)); }) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile, or `path` ends in "/.".
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathErrno("mkdir", path, code));
  }
  return {};
}

Status TruncatePath(const std::string& path, int64_t size) {
  if (RetryEintr([&] { return ::truncate(path.c_str(), static_cast<off_t>(size)); }) != 0) {
    return Fail(PathErrno("truncate", path, errno));
  }
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (RetryEintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
    return Fail(std::make_shared<LinkError>("rename", from, to, ErrnoError(errno)));
  }
  return {};
}

Expected<bool> LinkIfAbsent(const std::string& existing, const std::string& name) {
  if (RetryEintr([&] { return ::link(existing.c_str(), name.c_str()); }) == 0) return true;
  if (errno == EEXIST) return false;
  return Fail(PathErrno("link", name, errno));
}

Status Touch(const std::string& path) {
  if (RetryEintr([&] { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }) != 0) {
    return Fail(PathErrno("utimes", path, errno));
  }
  return {};
}

Status Remove(const std::string& path) { return posix::RemoveAt(AT_FDCWD, path.c_str(), path); }

namespace posix {

Expected<FileInfo> StatAt(int dir, const char* rel, const std::string& shown) {
  struct stat st;
  if (RetryEintr([&] { return ::fstatat(dir, rel, &st, 0); }) != 0) {
    return Fail(PathErrno("stat", shown, errno));
  }
  return InfoOf(st);
}

Status RemoveAt(int dir, const char* rel, const std::string& shown) {
  if (RetryEintr([&] { return ::unlinkat(dir, rel, 0); }) == 0) return {};
  int unlink_code = errno;
  // Nothing by that name: a folder cannot be there either, and the check
  // asks this for every intact file (its stale temporary file).
  if (unlink_code == ENOENT) return Fail(PathErrno("remove", shown, unlink_code));
  if (RetryEintr([&] { return ::unlinkat(dir, rel, AT_REMOVEDIR); }) == 0) return {};
  int rmdir_code = errno;
  // rmdir's error says more unless the path simply was no folder.
  return Fail(PathErrno("remove", shown, rmdir_code != ENOTDIR ? rmdir_code : unlink_code));
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::kDirectory;
  }
  info.size = static_cast<int64_t>(st.st_size);
  info.modified = static_cast<int64_t>(st.st_mtime);
  info.executable = (st.st_mode & S_IXUSR) != 0;
  return info;
}

Expected<std::vector<std::string>> ReadNames(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  int code = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      code = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (code != 0) return Fail(PathErrno("readdir", path, code));
  return names;
}

}  // namespace posix
}  // namespace qm::plat
