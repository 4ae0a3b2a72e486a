// Reading a file through a read-only memory mapping: the bytes reach the
// caller straight from the page cache, without the copy that a read makes.
//
// A mapped page that cannot be read (the file shrank under the mapping, or
// the disk failed to read it) raises SIGBUS, on some systems SIGSEGV, in the
// thread that touches it. MappedFile::Visit catches such a fault inside its
// own mapping and ends early, so a bad file can never end the process; a
// fault anywhere else keeps the handling it had before. The catching
// handler is installed once per process, on first use.
#ifndef QM_PLATFORM_MAPPED_FILE_H_
#define QM_PLATFORM_MAPPED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::plat {

class MappedFile {
 public:
  // Maps the first `size` bytes of `fd` read-only, hinting sequential use.
  // Mapped() is false when that is not possible (a size of 0, or a file
  // that cannot be mapped such as a pipe); the caller then reads instead.
  MappedFile(int fd, int64_t size);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool Mapped() const { return base_ != nullptr; }
  int64_t Size() const { return size_; }

  // What one Visit saw.
  struct Visited {
    int64_t bytes = 0;     // bytes of the slices that `visit` returned from
    bool faulted = false;  // a page of the range could not be read
  };

  // Calls visit(arg, slice) for the bytes [offset, offset + size) in order,
  // in slices of at most `slice` bytes. The range must lie inside the
  // mapping. When a page cannot be read, the call ends at once with the
  // slices visited before it; the slice that faulted is not counted.
  //
  // `visit` may be left in the middle when a fault ends the call, so it
  // must hold no lock and own nothing that needs cleaning up: a plain
  // function that feeds a digest and adds to a counter.
  using VisitFn = void (*)(void* arg, std::span<const std::byte> slice);
  Visited Visit(int64_t offset, int64_t size, size_t slice, VisitFn visit, void* arg) const;

 private:
  const std::byte* base_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_MAPPED_FILE_H_
