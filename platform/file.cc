#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/eintr.h"
#include "platform/files.h"
#include "platform/posix_calls.h"

namespace qm::plat {

const Error ErrNotRegular = NewError("not a regular file");

namespace {

std::atomic<SyncObserver> syncObserver{nullptr};

void Observe(const std::string& name) {
  if (SyncObserver observe = syncObserver.load()) observe(name);
}

int RetryOpenAt(int dir, const char* rel, int flags, unsigned perm) {
  return RetryEintr(
      [&] { return ::openat(dir, rel, flags | O_CLOEXEC, static_cast<mode_t>(perm)); });
}

int RetryOpen(const std::string& path, int flags, unsigned perm) {
  return RetryEintr(
      [&] { return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm)); });
}

// "<op> <name>: <errno>", or the bare Errno for a file without a name.
Error FileError(const char* op, const std::string& name, int code) {
  if (name.empty()) return ErrnoError(code);
  return PathErrno(op, name, code);
}

// The data and length of `fd` on the disk itself, not in a cache.
int SyncFd(int fd) {
  for (;;) {
#if defined(__APPLE__)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // File systems that cannot do a full sync (some network and FAT
    // volumes) refuse it; an fsync is the most they offer.
    if (errno == EINTR) continue;
    if (errno != ENOTSUP && errno != EINVAL) return -1;
#endif
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Sets O_NONBLOCK back to blocking for an open regular file: reads and
// writes of regular files never wait anyway, but callers should not meet a
// flag they did not ask for.
void ClearNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

Expected<File> NotRegular(const std::string& path) {
  return Fail(std::make_shared<PathError>("open", path, ErrNotRegular));
}

int OpenFlags(Access access, Links links) {
  int flags = access == Access::kRead ? O_RDONLY : O_RDWR;
  if (access == Access::kReadWriteCreate) flags |= O_CREAT;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  return flags;
}

}  // namespace

namespace posix {

Expected<File> OpenRegularAt(int dir, const char* rel, const std::string& shown, Access access,
                             Links links) {
  const int flags = OpenFlags(access, links);
  // Looked at first, so that a device's driver is not even asked to open;
  // the check on the open descriptor below closes the gap to a swap.
  struct stat st;
  const int looked = ::fstatat(dir, rel, &st, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0);
  if (looked == 0 && S_ISLNK(st.st_mode)) return Fail(PathErrno("open", shown, ELOOP));
  if (looked == 0 && !S_ISREG(st.st_mode)) return NotRegular(shown);
  int fd = RetryOpenAt(dir, rel, flags | O_NONBLOCK, 0644);
  if (fd < 0) return Fail(PathErrno("open", shown, errno));
  File file(fd, shown);
  if (::fstat(fd, &st) != 0) return Fail(PathErrno("open", shown, errno));
  if (!S_ISREG(st.st_mode)) return NotRegular(shown);
  ClearNonBlocking(fd);
  return file;
}

}  // namespace posix

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Expected<size_t> File::ReadAt(std::span<std::byte> buf, int64_t offset) const {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = RetryEintr([&] {
      return ::pread(fd_, buf.data() + done, buf.size() - done,
                     static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
    if (n < 0) return Fail(FileError("read", name_, errno));
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return done;
}

Status File::WriteAt(std::span<const std::byte> data, int64_t offset) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = RetryEintr([&] {
      return ::pwrite(fd_, data.data() + done, data.size() - done,
                      static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
    if (n < 0) return Fail(FileError("write", name_, errno));
    if (n == 0) return Fail(FileError("write", name_, EIO));  // no progress: never loop forever
    done += static_cast<size_t>(n);
  }
  return {};
}

Expected<int64_t> File::Size() const {
  struct stat st;
  if (RetryEintr([&] { return ::fstat(fd_, &st); }) != 0) {
    return Fail(FileError("stat", name_, errno));
  }
  return static_cast<int64_t>(st.st_size);
}

Status File::Truncate(int64_t size) const {
  if (RetryEintr([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0) {
    return Fail(FileError("truncate", name_, errno));
  }
  return {};
}

Status File::SetExecutable(bool executable) const {
  struct stat st;
  if (RetryEintr([&] { return ::fstat(fd_, &st); }) != 0) {
    return Fail(FileError("stat", name_, errno));
  }
  const mode_t now = st.st_mode & 07777;
  if (((now & S_IXUSR) != 0) == executable) return {};
  const mode_t readers = now & (S_IRUSR | S_IRGRP | S_IROTH);
  const mode_t want =
      executable ? now | (readers >> 2) : now & ~mode_t{S_IXUSR | S_IXGRP | S_IXOTH};
  if (RetryEintr([&] { return ::fchmod(fd_, want); }) != 0) {
    return Fail(FileError("chmod", name_, errno));
  }
  return {};
}

Status File::Sync() const {
  if (SyncFd(fd_) != 0) return Fail(PathErrno("sync", name_, errno));
  Observe(name_);
  return {};
}

Status File::Close() {
  if (fd_ < 0) return {};
  // Retrying close after EINTR could close a descriptor another thread just
  // got; on Linux and macOS the descriptor is released either way.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    return Fail(FileError("close", name_, errno));
  }
  return {};
}

Expected<File> OpenRegular(const std::string& path, Access access, Links links) {
  return posix::OpenRegularAt(AT_FDCWD, path.c_str(), path, access, links);
}

Expected<File> CreateFresh(const std::string& path, unsigned perm) {
  // A folder at the name is not removed: it fails here (EISDIR or EPERM).
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathErrno("remove", path, errno));
  return CreateExclusive(path, perm);
}

Expected<File> CreateExclusive(const std::string& path, unsigned perm) {
  int fd = RetryOpen(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, perm);
  if (fd < 0) return Fail(PathErrno("open", path, errno));
  return File(fd, path);
}

Expected<File> OpenOrCreateFresh(const std::string& path, unsigned perm) {
  // Mostly the name is free (a download's first run): one exclusive create
  // then does what the look, the failed open and the removal below would.
  if (auto made = CreateExclusive(path, perm); made || !FirstErrnoIs(made.error(), EEXIST)) {
    return made;
  }
  auto existing = OpenRegular(path, Access::kReadWrite, Links::kRefuse);
  if (existing) return existing;
  const Error& err = existing.error();
  const bool replaceable = IsNotExist(err) || FirstErrnoIs(err, ELOOP) || Is(err, ErrNotRegular);
  if (!replaceable) return existing;  // a file we may not open stays as it is
  return CreateFresh(path, perm);
}

Status SyncDir(const std::string& path) {
  int fd = RetryOpen(path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return Fail(PathErrno("sync", path, errno));
  File dir(fd, path);
  if (SyncFd(fd) != 0) return Fail(PathErrno("sync", path, errno));
  Observe(path);
  return dir.Close();
}

void SetSyncObserverForTest(SyncObserver observer) { syncObserver.store(observer); }

}  // namespace qm::plat
