// A folder held open as the starting point of the paths below it.
//
// The system walks a path element by element, and for work that looks at
// tens of thousands of files deep below a long folder path, walking that
// long prefix again for every look is most of each look's cost. A Rooted
// folder walks only the part of a path below itself, from the folder it
// holds open. Everything else is as with the path calls of files.h and
// file.h: links are followed (or refused at the last element) the same
// way, and errors name the whole path. A path that does not lie below the
// folder is used as given.
//
// While it is held, the paths below it stay in the folder it opened, even
// when that folder is renamed or replaced meanwhile.
#ifndef QM_PLATFORM_ROOTED_H_
#define QM_PLATFORM_ROOTED_H_

#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/files.h"

namespace qm::plat {

class Rooted {
 public:
  // No folder: every path is used as given.
  Rooted() = default;

  // Holds the folder `dir` open (through a link, as a path walk would go);
  // its failure reads "open <dir>: ...".
  static Expected<Rooted> Open(const std::string& dir);

  // Stat, Remove, OpenRegular and Rename of `path`, a path as the path
  // calls take it: below the folder (its path, a slash, the rest) or
  // anywhere else. Rename replaces a file at `to`, as plat::Rename does.
  Expected<FileInfo> Stat(const std::string& path) const;
  Status Remove(const std::string& path) const;
  Expected<File> OpenRegular(const std::string& path, Access access, Links links) const;
  Status Rename(const std::string& from, const std::string& to) const;

 private:
  Rooted(File dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
  // The descriptor to start from and the rest of `path` to walk from it.
  int StartOf(const std::string& path, const char** rest) const;

  File dir_;
  std::string prefix_;  // the folder's path, cleaned, with a slash at the end
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_ROOTED_H_
