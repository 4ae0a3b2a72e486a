// A folder held open, whose entries are named relative to it.
//
// What is listed, examined and removed through a Folder stays in that very
// folder, even when a path above it is replaced meanwhile (by a link to
// somewhere else, say), and nothing is ever reached through a link: the
// entries are examined as they are, and a sub-folder is opened only when
// it is a real folder. For code that deletes inside a tree that others may
// have shaped, so that it cannot be led outside of it.
//
// Failures read like the rest of the file calls: "<op> <folder>/<name>:
// <cause>", with the Errno as the cause.
#ifndef QM_PLATFORM_FOLDER_H_
#define QM_PLATFORM_FOLDER_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/files.h"

namespace qm::plat {

class Folder {
 public:
  // Opens the folder `path`. With Links::kFollow a link at the last element
  // is followed (the caller named it); with kRefuse it fails with ELOOP.
  // Anything but a folder fails with ENOTDIR ("open <path>: ...").
  static Expected<Folder> Open(const std::string& path, Links links);

  // The folder `name` (one path element) inside this one, never through a
  // link: a link fails with ELOOP, anything else but a folder with ENOTDIR.
  Expected<Folder> Sub(std::string_view name) const;

  // The names of the entries, without "." and "..", in no order.
  Expected<std::vector<std::string>> Names() const;

  // The entry `name` itself: a link is not followed and is of kind kOther
  // ("lstat <path>/<name>: ...").
  Expected<FileInfo> Entry(std::string_view name) const;

  // Removes the entry `name`: a file, a link itself (never what it leads
  // to) or an empty folder. A missing entry is success ("remove
  // <path>/<name>: ...").
  Status RemoveIfPresent(std::string_view name) const;

  // Removes the entry `name` only when it is an empty folder: never a file
  // or a link ("remove <path>/<name>: ...", with ENOTEMPTY or EEXIST when
  // it holds anything, ENOTDIR when it is no folder).
  Status RemoveEmptyFolder(std::string_view name) const;

  const std::string& path() const { return dir_.name(); }

 private:
  explicit Folder(File dir) : dir_(std::move(dir)) {}
  std::string PathOf(std::string_view name) const;

  File dir_;
};

// True when `err` is a Folder::Sub refusal of a link or of an entry that
// is no folder (ELOOP or ENOTDIR).
bool IsNotRealFolder(const Error& err);

}  // namespace qm::plat

#endif  // QM_PLATFORM_FOLDER_H_
