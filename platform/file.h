// Open files as values: a move-only handle that closes itself, and the ways
// the program opens files inside an installation folder.
//
// Files in the folder may be anything another party put there: a link to a
// file elsewhere, a named pipe, a socket, a device. The opening functions
// here never block on such an entry and never read or write through it:
// they open without waiting (O_NONBLOCK) and refuse whatever is not a
// regular file once it is open. Where `Links::kRefuse` is given, a link at
// the last element of the path is refused too; links among the folders
// above it are followed as usual, so a folder the owner linked elsewhere
// keeps working.
//
// Failures read like the rest of the file calls: "open <path>: <cause>",
// with the Errno (or ErrNotRegular) as the cause.
#ifndef QM_PLATFORM_FILE_H_
#define QM_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/error.h"

namespace qm::plat {

// The cause of a failed open when the entry is no regular file (a folder,
// a pipe, a socket, a device): "not a regular file".
extern const Error ErrNotRegular;

// An open descriptor and the path it was opened by (for error texts). Only
// one File owns a descriptor; the destructor closes it, ignoring errors.
// This is how the program holds an open file: no other call takes or
// returns a descriptor, and fd() is for platform/'s other file classes
// (MappedFile, AtomicFile).
// Positional reads and writes never move the file position, so several
// threads may write disjoint ranges of one File at once.
class File {
 public:
  File() = default;
  // Takes ownership of `fd` (which may be -1: no file).
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Reads from `offset` until `buf` is full or the file ends; returns the
  // bytes read ("read <name>: ...").
  Expected<size_t> ReadAt(std::span<std::byte> buf, int64_t offset) const;
  // Writes all of `data` at `offset` ("write <name>: ...").
  Status WriteAt(std::span<const std::byte> data, int64_t offset) const;
  // The file's size ("stat <name>: ...").
  Expected<int64_t> Size() const;
  // Sets the file's length ("truncate <name>: ...").
  Status Truncate(int64_t size) const;
  // Makes the file executable, or not, changing its mode only when its
  // owner-execute bit says otherwise: executable gives the execute right
  // to whoever may read it (0644 becomes 0755, 0600 becomes 0700), so the
  // file-creation mask that shaped the read rights still holds; not
  // executable takes every execute right away ("chmod <name>: ...").
  Status SetExecutable(bool executable) const;
  // Makes the file's data and length durable on the disk ("sync <name>:
  // ..."). On macOS a plain fsync leaves the data in the drive's cache, so
  // this asks the drive to write it out (F_FULLFSYNC).
  Status Sync() const;
  // Closes the file and reports a failure ("close <name>: ..."). The
  // descriptor is released in any case; closing a closed File succeeds.
  Status Close();

 private:
  int fd_ = -1;
  std::string name_;
};

enum class Links {
  kFollow,  // a link at the last element is followed
  kRefuse,  // a link at the last element fails the open (ELOOP)
};

enum class Access {
  kRead,
  kReadWrite,
  kReadWriteCreate,  // a missing file is created with mode 0644 (before the umask)
};

// Opens the regular file `path`, never truncating it. Anything else fails
// without blocking: a missing path with ENOENT (unless created), a link
// (with kRefuse) with ELOOP, a folder, pipe, socket or device with
// ErrNotRegular.
Expected<File> OpenRegular(const std::string& path, Access access, Links links);

// Creates `path` anew for reading and writing with mode `perm` (before the
// umask): whatever entry but a folder has that name (a file, a link, a
// pipe, ...) is removed first, then the file is created exclusively, never
// through a link. A folder there fails ("remove <path>: ..."), as does a
// new entry someone puts there in between (EEXIST).
Expected<File> CreateFresh(const std::string& path, unsigned perm = 0644);

// Creates the new file `path` for reading and writing with mode `perm`
// (before the umask, which can only take rights away), failing with EEXIST
// when any entry has that name, a link included, which is never followed
// ("open <path>: file exists"). For a file nobody else may have opened or
// read before, such as a private key.
Expected<File> CreateExclusive(const std::string& path, unsigned perm);

// The regular file at `path` (never through a link at the last element)
// when there is one; otherwise `path` is created anew as CreateFresh does.
// For a temporary file whose earlier content is worth keeping.
Expected<File> OpenOrCreateFresh(const std::string& path, unsigned perm = 0644);

// Makes the entries of the folder `path` durable (a rename or a new file in
// it), as File::Sync does for a file ("sync <path>: ...").
Status SyncDir(const std::string& path);

// Test seam: when set, called with the name of every file and the path of
// every folder that was synced successfully, on the syncing thread. Not
// for production code.
using SyncObserver = void (*)(const std::string& name);
void SetSyncObserverForTest(SyncObserver observer);

}  // namespace qm::plat

#endif  // QM_PLATFORM_FILE_H_
