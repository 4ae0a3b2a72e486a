// Pieces shared by platform/'s POSIX file calls (files.cc, folder.cc); not
// for use outside platform/.
#ifndef QM_PLATFORM_POSIX_CALLS_H_
#define QM_PLATFORM_POSIX_CALLS_H_

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/files.h"

namespace qm::plat::posix {

// The kind, size and modification time that `st` describes.
FileInfo InfoOf(const struct stat& st);

// Stat, Remove and OpenRegular (files.h, file.h) of `rel`, looked up from
// the open folder `dir` (or the current folder with AT_FDCWD; an absolute
// `rel` ignores `dir`); their errors name `shown`.
Expected<FileInfo> StatAt(int dir, const char* rel, const std::string& shown);
Status RemoveAt(int dir, const char* rel, const std::string& shown);
Expected<File> OpenRegularAt(int dir, const char* rel, const std::string& shown, Access access,
                             Links links);

// Every name that the open listing `dir` gives, without "." and "..";
// closes `dir` in any case ("readdir <path>: ..." when reading fails).
Expected<std::vector<std::string>> ReadNames(DIR* dir, const std::string& path);

}  // namespace qm::plat::posix

#endif  // QM_PLATFORM_POSIX_CALLS_H_
