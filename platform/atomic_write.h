// Replacing a file whole: the new content goes to a temporary file beside
// it, which is then renamed over the final name, so a reader sees either
// the old file or the whole new one, never a part.
//
// The temporary file is always created anew (CreateFresh): an entry a third
// party planted at its name, a link above all, is removed, never written
// through. After a failure the temporary file is removed again and the
// final file is as it was.
//
//   AtomicWriteOptions opts;
//   opts.temp = path + ".tmp";
//   Status st = WriteFileAtomic(path, content, opts);
//
// or, to stream the content:
//
//   auto out = AtomicFile::Create(path, opts);
//   ... out->file().WriteAt(...) ...
//   Status st = out->Commit();  // a destroyed, uncommitted AtomicFile removes its temporary
#ifndef QM_PLATFORM_ATOMIC_WRITE_H_
#define QM_PLATFORM_ATOMIC_WRITE_H_

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"

namespace qm::plat {

struct AtomicWriteOptions {
  // The temporary file's path; empty: the final path followed by ".tmp".
  // UniqueTempName gives one for files that several threads or processes
  // may write at once.
  std::string temp;
  // The mode of the new file, before the umask.
  unsigned perm = 0644;
  // Set `perm` exactly, whatever the umask (for files others must read).
  bool exact_mode = false;
  // Sync the file's data before the rename and the folder after it, so the
  // new file survives a power cut once Commit returns. For files that are
  // never verified again.
  bool durable = false;
};

class AtomicFile {
 public:
  // Creates the temporary file of `path`.
  static Expected<AtomicFile> Create(std::string path, AtomicWriteOptions opts = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~AtomicFile();

  // The temporary file, open for reading and writing.
  const File& file() const { return file_; }
  const std::string& temp_path() const { return opts_.temp; }

  // Sets the mode (exact_mode), syncs (durable), closes and renames the
  // temporary file over the final one, then syncs the folder (durable).
  // Once the rename is done the AtomicFile is committed, even if the
  // folder's sync then fails.
  Status Commit();

 private:
  AtomicFile(std::string path, AtomicWriteOptions opts, File file)
      : path_(std::move(path)), opts_(std::move(opts)), file_(std::move(file)) {}

  std::string path_;
  AtomicWriteOptions opts_;
  File file_;
  bool committed_ = false;
};

// Replaces `path` with `data` through an AtomicFile: the one way the
// program replaces a file whole.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       AtomicWriteOptions opts = {});

// `base` followed by this process's id, "." and a number that no other
// call in this process gets: a temporary name that no other writer, in this
// process or another, uses at the same time.
std::string UniqueTempName(std::string_view base);

// True when `name` has the form UniqueTempName(base) gives in any process:
// `base`, digits, "." and digits, nothing more.
bool IsUniqueTempName(std::string_view name, std::string_view base);

}  // namespace qm::plat

#endif  // QM_PLATFORM_ATOMIC_WRITE_H_
