/*
 * Proves one piece of an open file at a time against the size and SHA-256 in its manifest object.
 * Hash goes through a mapping for large files and through a reused buffer otherwise; both count
 * bytes as they hash them and report that number even for a bad piece. Mapping and buffer are kept
 * between calls without a lock, so one hasher serves one file on one thread.
 */
#include "core/install/piece_hasher.h"

#include <algorithm>
#include <span>

#include "core/install/internal.h"
#include "platform/crypto.h"

namespace qm::install {
namespace {

// A mapped visit's sink: the digest's bytes counted as they are hashed.
void feed(void* arg, std::span<const std::byte> slice) {
  (void)static_cast<countWriter*>(arg)->Write(slice);
}

}  // namespace

// The lower bound of 1 keeps the buffer size positive for an empty file.
pieceHasher::pieceHasher(int64_t fileSize)
    : fileSize_(fileSize),
      size_(static_cast<size_t>(std::clamp<int64_t>(fileSize, 1, kMaxBuffer))) {}

pieceHasher::~pieceHasher() = default;

hashOutcome pieceHasher::Hash(const plat::File& file, const manifest::Object& obj,
                              std::atomic<int64_t>& checked) {
  // Maps the length the file has now, not the manifest's; a failed size query maps nothing.
  if (!map_ && fileSize_ >= kMapFrom) {
    auto size = file.Size();
    map_ = std::make_unique<plat::MappedFile>(file, size ? *size : 0);
  }
  // A piece reaching past the mapping is read instead: with 100 bytes mapped, offset 80 and size
  // 40 end at 120, so hashRead counts the 20 bytes present and finds the piece bad.
  if (Mapped() && obj.Offset >= 0 && obj.Offset + obj.Size <= map_->Size()) {
    return hashMapped(obj, checked);
  }
  return hashRead(file, obj, checked);
}

hashOutcome pieceHasher::hashMapped(const manifest::Object& obj, std::atomic<int64_t>& checked) {
  plat::Sha256 digest;
  countWriter cw{&digest, &checked};
  auto seen = map_->Visit(obj.Offset, obj.Size, kMaxBuffer, feed, &cw);
  hashOutcome out;
  out.read = seen.bytes;
  out.good = !seen.faulted && out.read == obj.Size && digest.HexDigest() == obj.Hash;
  return out;
}

hashOutcome pieceHasher::hashRead(const plat::File& file, const manifest::Object& obj,
                                  std::atomic<int64_t>& checked) {
  if (!buf_) buf_.reset(new std::byte[size_]);  // left uninitialised: only read bytes are hashed
  plat::Sha256 digest;
  countWriter cw{&digest, &checked};
  hashOutcome out;
  bool readFailed = false;
  while (out.read < obj.Size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size_, obj.Size - out.read));
    auto got = file.ReadAt(std::span(buf_.get(), want), obj.Offset + out.read);
    if (!got) {
      readFailed = true;
      break;
    }
    auto written = cw.Write(std::span<const std::byte>(buf_.get(), *got));
    out.read += static_cast<int64_t>(written.value_or(0));
    // Without this, reads of zero bytes at the end would repeat forever.
    if (*got < want) break;  // the file ended
  }
  out.good = !readFailed && out.read == obj.Size && digest.HexDigest() == obj.Hash;
  return out;
}

}  // namespace qm::install
