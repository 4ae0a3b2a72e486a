// How the check reads and hashes the pieces of one local file.
#ifndef QM_CORE_INSTALL_PIECE_HASHER_H_
#define QM_CORE_INSTALL_PIECE_HASHER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "manifest/manifest.h"
#include "platform/file.h"
#include "platform/mapped_file.h"

namespace qm::install {

// What hashing one piece found.
struct hashOutcome {
  int64_t read = 0;   // bytes read and hashed (each also counted into the counter)
  bool good = false;  // no read error, exactly Size bytes, and the digest equals Hash
};

// Reads the pieces of one open file and hashes each with a fresh SHA-256
// digest, in the order they are asked for.
//
// A large file (kMapFrom bytes or more in the manifest) is read through a
// read-only mapping made on the first piece: its bytes are hashed straight
// from the page cache, which on a 2 GiB file is some tenth faster than
// copying them out first. Any other file, and any piece that does not lie
// inside the mapped length, is read through one buffer of at most 1 MiB and
// no more than the file's manifest size, reused for all its pieces and not
// cleared first (every byte hashed comes from a read).
//
// Either way the bytes go to the digest in slices of at most 1 MiB, each
// added to the counter as it is hashed. A read error, an unreadable page
// or an early end of file only makes the piece bad; nothing is reported.
class pieceHasher {
 public:
  static constexpr size_t kMaxBuffer = 1 << 20;  // 1 MiB
  static constexpr int64_t kMapFrom = 2 << 20;   // 2 MiB

  // `fileSize` is the file's manifest size, which bounds every piece.
  explicit pieceHasher(int64_t fileSize);
  ~pieceHasher();

  pieceHasher(const pieceHasher&) = delete;
  pieceHasher& operator=(const pieceHasher&) = delete;

  // Hashes the byte range of `obj` in `file`; every call passes the same
  // open file.
  hashOutcome Hash(const plat::File& file, const manifest::Object& obj,
                   std::atomic<int64_t>& checked);

  size_t BufferSize() const { return size_; }
  bool Mapped() const { return map_ && map_->Mapped(); }

 private:
  hashOutcome hashRead(const plat::File& file, const manifest::Object& obj,
                       std::atomic<int64_t>& checked);
  hashOutcome hashMapped(const manifest::Object& obj, std::atomic<int64_t>& checked);

  int64_t fileSize_;
  size_t size_;                            // of the read buffer
  std::unique_ptr<std::byte[]> buf_;       // made on the first read
  std::unique_ptr<plat::MappedFile> map_;  // made on the first piece of a large file
};

}  // namespace qm::install

#endif  // QM_CORE_INSTALL_PIECE_HASHER_H_
