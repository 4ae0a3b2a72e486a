// Thin POSIX file-system calls for the program.
//
// Every call retries when a signal interrupts it (EINTR) and reports a
// failure the way the rest of the program expects to print it: a PathError
// "<op> <path>: <cause>" ("open /x: permission denied", "truncate /x: ...")
// or, for rename, a LinkError "rename <old> <new>: <cause>", each with the
// Errno as its cause. Nothing here re-words the system's error.
//
// Files are plain int descriptors, opened close-on-exec. Positional reads
// and writes never use or move the descriptor's file position, so several
// threads may write disjoint ranges of one descriptor at once.
#ifndef QM_PLATFORM_FILES_H_
#define QM_PLATFORM_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qm::plat {

// A failed operation on two paths: "<op> <old> <new>: <cause>".
class LinkError : public ErrorValue {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, Error cause)
      : op_(std::move(op)),
        old_(std::move(old_path)),
        new_(std::move(new_path)),
        cause_(std::move(cause)) {}
  const std::string& op() const { return op_; }
  const std::string& old_path() const { return old_; }
  const std::string& new_path() const { return new_; }
  std::string Message() const override {
    return op_ + " " + old_ + " " + new_ + ": " + MessageOf(cause_);
  }
  Error Unwrap() const override { return cause_; }

 private:
  std::string op_;
  std::string old_;
  std::string new_;
  Error cause_;
};

enum class FileKind { kRegular, kDirectory, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;         // bytes
  int64_t modified = 0;     // the last change of the content, in whole seconds since 1970 (UTC)
  bool executable = false;  // the owner-execute bit is set
  bool IsDir() const { return kind == FileKind::kDirectory; }
};

// The kind and size of `path`, following symbolic links ("stat <path>: ...").
Expected<FileInfo> Stat(const std::string& path);

// True when the first Errno in the chain of `err` is ENOENT: the path (or
// one of its folders) does not exist.
bool IsNotExist(const Error& err);

// The names in the folder `path`, without "." and "..", in no order
// ("open <path>: ..." when it cannot be opened, "readdir <path>: ..." when
// reading it fails).
Expected<std::vector<std::string>> ListFolder(const std::string& path);

// MkdirAll, then the mode of `path` itself set to exactly `perm` whatever
// the umask, also when the folder already existed ("chmod <path>: ...").
// For folders that others (a web server) must read; the parents it creates
// keep the mode MkdirAll gives them.
Status MkdirAllExact(const std::string& path, unsigned perm = 0755);

// Creates `path` and every missing parent with mode `perm` (before the
// umask). An existing folder is success; an existing non-folder is
// "mkdir <path>: not a directory".
Status MkdirAll(const std::string& path, unsigned perm = 0755);

// Sets the length of the file at `path` ("truncate <path>: ...").
Status TruncatePath(const std::string& path, int64_t size);

// Renames `from` to `to`, replacing a file at `to` ("rename <from> <to>: ...").
Status Rename(const std::string& from, const std::string& to);

// Gives the file `existing` the second name `name` (a hard link), never
// replacing anything: false when `name` is taken, by whatever entry
// ("link <name>: ..." for any other failure).
Expected<bool> LinkIfAbsent(const std::string& existing, const std::string& name);

// Sets the access and modification times of `path` to now, following a
// symbolic link ("utimes <path>: ...").
Status Touch(const std::string& path);

// Removes the file or empty folder `path` ("remove <path>: ...").
Status Remove(const std::string& path);

// The absolute path that `path` leads to, for telling whether two paths
// meet: its longest part that exists resolved as the system resolves it
// (links followed, ".." taken physically), and the rest, which does not
// exist yet, appended and cleaned by text rules. Fails ("realpath <part>:
// ...") when the existing part cannot be resolved for another reason than
// a missing element.
Expected<std::string> ResolvedPath(const std::string& path);

}  // namespace qm::plat

#endif  // QM_PLATFORM_FILES_H_
