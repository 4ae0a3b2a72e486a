// How the check reads and hashes the pieces of one local file.
#ifndef QM_CORE_INSTALL_PIECE_HASHER_H_
#define QM_CORE_INSTALL_PIECE_HASHER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "manifest/manifest.h"

namespace qm::install {

// What hashing one piece found.
struct hashOutcome {
  int64_t read = 0;   // bytes read and hashed (each also counted into the counter)
  bool good = false;  // no read error, exactly Size bytes, and the digest equals Hash
};

// Reads the pieces of one open file through one buffer that it reuses for
// all of them, hashing each piece with a fresh SHA-256 digest.
//
// The buffer holds at most 1 MiB, and no more than the file's manifest size:
// a small file costs a small allocation, never a 1 MiB one. Its bytes are
// not cleared first, since every byte hashed comes from a read. A read error
// or an early end of file only makes the piece bad; nothing is reported.
class pieceHasher {
 public:
  static constexpr size_t kMaxBuffer = 1 << 20;  // 1 MiB

  // `fileSize` is the file's manifest size, which bounds every piece.
  explicit pieceHasher(int64_t fileSize);

  pieceHasher(const pieceHasher&) = delete;
  pieceHasher& operator=(const pieceHasher&) = delete;

  // Hashes the byte range of `obj` in `fd`, reading at most the buffer's
  // size at a time, in order. Each piece read is added to `checked` as it is
  // hashed, so a progress reader sees the counter grow within a piece.
  hashOutcome Hash(int fd, const manifest::Object& obj, std::atomic<int64_t>& checked);

  size_t BufferSize() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<std::byte[]> buf_;
};

}  // namespace qm::install

#endif  // QM_CORE_INSTALL_PIECE_HASHER_H_
