/*
 * Puts new content in place by renaming a finished temporary file. Create opens the temporary, the
 * caller writes through file(), and Commit finishes it; WriteFileAtomic runs these in turn for
 * content already in memory. committed_ ties them together: while it is false, the destructor
 * closes and unlinks the temporary, which cleans up after each early return.
 */
#include "platform/atomic_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/files.h"
#include "platform/path.h"

namespace qm::plat {

Expected<AtomicFile> AtomicFile::Create(std::string path, AtomicWriteOptions opts) {
  if (opts.temp.empty()) opts.temp = path + ".tmp";
  auto file = CreateFresh(opts.temp, opts.perm);
  if (!file) return Fail(file.error());
  return AtomicFile(std::move(path), std::move(opts), std::move(*file));
}

// The source is marked committed, so its destructor leaves alone the temporary that now belongs to
// the new object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      opts_(std::move(other.opts_)),
      file_(std::move(other.file_)),
      committed_(std::exchange(other.committed_, true)) {}

AtomicFile::~AtomicFile() {
  if (committed_) return;  // committed, or moved from
  (void)file_.Close();
  (void)::unlink(opts_.temp.c_str());
}

Status AtomicFile::Commit() {
  if (opts_.exact_mode && ::fchmod(file_.fd(), static_cast<mode_t>(opts_.perm)) != 0) {
    return Fail(PathErrno("chmod", opts_.temp, errno));
  }
  if (opts_.durable) {
    if (auto synced = file_.Sync(); !synced) return synced;
  }
  // Closing comes before the rename, so a close error is reported while the old file still stands.
  if (auto closed = file_.Close(); !closed) return closed;
  if (auto moved = Rename(opts_.temp, path_); !moved) return moved;
  // Set before the folder sync: the temporary name has been renamed away, so a failed sync must
  // not lead the destructor to unlink it.
  committed_ = true;
  if (opts_.durable) return SyncDir(Dir(path_));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, AtomicWriteOptions opts) {
  auto out = AtomicFile::Create(path, std::move(opts));
  if (!out) return Fail(out.error());
  if (auto written = out->file().WriteAt(std::as_bytes(std::span(data.data(), data.size())), 0);
      !written) {
    return written;
  }
  return out->Commit();
}

std::string UniqueTempName(std::string_view base) {
  static std::atomic<uint64_t> serial{0};
  std::string name(base);
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
  return name;
}

namespace {

// Takes the digits at the start of `rest`; false when there are none.
bool TakeDigits(std::string_view& rest) {
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  rest.remove_prefix(n);
  return n > 0;
}

}  // namespace

bool IsUniqueTempName(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  std::string_view rest = name.substr(base.size());
  // For base "a.tmp", "a.tmp812.3" loses "812", then ".", then "3" and matches; "a.tmp812.3x"
  // leaves "x" and does not.
  if (!TakeDigits(rest) || !rest.starts_with('.')) return false;
  rest.remove_prefix(1);
  return TakeDigits(rest) && rest.empty();
}

}  // namespace qm::plat
