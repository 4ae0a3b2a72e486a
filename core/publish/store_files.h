// Hashing the source files and storing their pieces, on several threads.
//
// Every source byte is read once, into memory, and hashed there for its
// piece and (for a file of several pieces) for the whole-file hash; the
// piece's object is written, or found already right, from the same memory.
// The pieces of one file are spread over the workers, so that a large file
// is not one thread's work: whichever worker finishes the piece that the
// file's whole-file hash needs next feeds it, and the pieces after it that
// are already waiting. The memory of pieces waiting for their turn is
// bounded (a plat::BufferPool); a worker waits for a free buffer when the
// bound is reached.
#ifndef QM_CORE_PUBLISH_STORE_FILES_H_
#define QM_CORE_PUBLISH_STORE_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/publish/object_store.h"
#include "manifest/manifest.h"
#include "platform/context.h"
#include "platform/error.h"

namespace qm::publish {

// One regular file of the source.
struct SourceFile {
  std::string path;  // where to read it
  // Its size as the walk saw it. A file that is then found shorter or
  // longer fails the publish ("<path> mudou durante a publicação").
  int64_t size = 0;
  // Also store it whole, under its whole-file hash, when it has several
  // pieces (the patcher's state file).
  bool whole_too = false;
};

// The memory that read pieces waiting for their file's whole-file hash may
// hold, in all, by default: enough for every worker to run far ahead of a
// large file's whole-file hash, which one thread computes in order.
inline constexpr int64_t kPieceMemory = 512 << 20;

// Hashes every file of `sources` and stores its pieces of `chunk_size`
// bytes in `store` (a file of at most `chunk_size` bytes is one object,
// named by its whole-file hash). Sets files[i]'s Size, SHA256 and Chunks
// for sources[i]; `files` has one entry per source. `threads` workers
// (0: one per core), never more than there are pieces. Files are taken
// largest first, each file's pieces in order. Read pieces hold at most
// `memory` bytes (but always room for two pieces). The first failure (a read,
// a write, a file that changed, a thread the system refuses) ends the work:
// no worker takes a further piece, and the failure is returned. So does a
// cancellation of `ctx`, seen before each piece: the pieces being stored
// are finished (or their temporary files removed) and its error returned.
plat::Status StoreFiles(const plat::ContextPtr& ctx, const std::vector<SourceFile>& sources,
                        int64_t chunk_size, int threads, ObjectStore& store,
                        std::vector<manifest::File>& files, int64_t memory = kPieceMemory);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_STORE_FILES_H_
