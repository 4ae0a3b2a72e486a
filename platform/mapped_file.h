// Reading a file through read-only memory mappings: the bytes reach the
// caller straight from the page cache, without the copy that a read makes.
//
// Only a window of the file is mapped at a time (kWindow bytes, moved along
// as the visits go), so the pages the process has mapped, and with them its
// resident size, stay bounded however large the file is.
//
// A mapped page that cannot be read (the file shrank under the mapping, or
// the disk failed to read it) raises SIGBUS, on some systems SIGSEGV, in the
// thread that touches it. MappedFile::Visit catches such a fault inside its
// own window and ends early, so a bad file can never end the process; a
// fault anywhere else keeps the handling it had before. The catching
// handler is installed once per process, on first use.
#ifndef QM_PLATFORM_MAPPED_FILE_H_
#define QM_PLATFORM_MAPPED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file.h"

namespace qm::plat {

class MappedFile {
 public:
  static constexpr int64_t kWindow = 8 << 20;  // 8 MiB

  // Prepares to map the first `size` bytes of `file` read-only, hinting
  // sequential use, and maps the first window. Mapped() is false when that
  // is not possible (a size of 0, or a file that cannot be mapped such as a
  // pipe); the caller then reads instead. `file` must stay open meanwhile.
  MappedFile(const File& file, int64_t size);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool Mapped() const { return size_ > 0; }
  int64_t Size() const { return size_; }

  // What one Visit saw.
  struct Visited {
    int64_t bytes = 0;     // bytes of the slices that `visit` returned from
    bool faulted = false;  // a page of the range could not be read, or the
                           // range could not be mapped
  };

  // Calls visit(arg, slice) for the bytes [offset, offset + size) in order,
  // in slices of at most `slice` bytes. The range must lie inside Size().
  // When a page cannot be read, the call ends at once with the slices
  // visited before it; the slice that faulted is not counted.
  //
  // `visit` may be left in the middle when a fault ends the call, so it
  // must hold no lock and own nothing that needs cleaning up: a plain
  // function that feeds a digest and adds to a counter.
  using VisitFn = void (*)(void* arg, std::span<const std::byte> slice);
  Visited Visit(int64_t offset, int64_t size, size_t slice, VisitFn visit, void* arg);

 private:
  // Maps the window that holds [offset, offset + size); false if it cannot.
  bool cover(int64_t offset, int64_t size);
  void unmap();

  int fd_;  // of the file given, which the caller keeps open
  int64_t size_ = 0;
  const std::byte* base_ = nullptr;  // the window's first byte
  int64_t start_ = 0;                // the file offset of base_
  int64_t length_ = 0;               // the window's length
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_MAPPED_FILE_H_
