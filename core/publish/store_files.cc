#include "core/publish/store_files.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>

#include "platform/buffer_pool.h"
#include "platform/crypto.h"
#include "platform/dealer.h"
#include "platform/file.h"
#include "platform/gofmt.h"
#include "platform/out_of_memory.h"
#include "platform/thread.h"

namespace qm::publish {
namespace {

using Buffer = plat::BufferPool::Buffer;

plat::Error Changed(const plat::File& file) {
  return plat::NewError(plat::Format("%s mudou durante a publicação", {file.name()}));
}

// One piece to hash and store: piece `piece` of sources[file].
struct Unit {
  size_t file = 0;
  int64_t piece = 0;
};

// A piece read, waiting for its turn in the whole-file hash.
struct Parked {
  Buffer bytes;
  size_t size = 0;
};

// The state of one source file that its pieces' workers share: the open
// file, and the whole-file hash with the pieces waiting for it.
class FileWork {
 public:
  FileWork(const SourceFile& source, int64_t chunk_size, manifest::File& out)
      : source_(source), chunk_size_(chunk_size), out_(out) {
    out_.Size = source.size;
    out_.Chunks.clear();
    if (pieces() > 1) {
      out_.Chunks.resize(static_cast<size_t>(pieces()));
      parked_.resize(static_cast<size_t>(pieces()));
    }
  }

  // The number of pieces; an empty file is one (empty) piece.
  int64_t pieces() const {
    return std::max<int64_t>(1, (source_.size + chunk_size_ - 1) / chunk_size_);
  }

  // Reads, hashes and stores piece `k` into `buf` (of at least chunk_size
  // bytes), then gives `buf` back to `pool`, at once or once the whole-file
  // hash has taken it.
  plat::Status HandlePiece(int64_t k, Buffer buf, plat::BufferPool& pool, ObjectStore& store) {
    auto file = Open();
    if (!file) {
      pool.Give(std::move(buf));
      return plat::Fail(file.error());
    }
    const int64_t offset = k * chunk_size_;
    const auto size = static_cast<size_t>(std::min(chunk_size_, source_.size - offset));
    const std::span<std::byte> bytes(buf.get(), size);
    plat::Status st = ReadPiece(**file, offset, bytes, k == pieces() - 1);
    std::string hash;
    if (st) {
      hash = plat::Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), size));
      st = store.Put(bytes, hash);
    }
    if (!st || pieces() == 1) {
      pool.Give(std::move(buf));
      // Other pieces of a larger file may still be reading it: it closes
      // once its work is destroyed.
      if (pieces() == 1) Close();
      if (st) out_.SHA256 = std::move(hash);
      return st;
    }
    out_.Chunks[static_cast<size_t>(k)] = std::move(hash);
    return Feed(k, Parked{std::move(buf), size}, pool, store);
  }

 private:
  // The source file, opened by the first of its pieces to need it.
  plat::Expected<const plat::File*> Open() {
    std::lock_guard lock(open_mu_);
    if (!tried_) {
      tried_ = true;
      auto file = plat::OpenRegular(source_.path, plat::Access::kRead, plat::Links::kFollow);
      if (file) {
        file_ = std::move(*file);
      } else {
        open_error_ = file.error();
      }
    }
    if (open_error_) return plat::Fail(open_error_);
    return &file_;
  }

  void Close() {
    std::lock_guard lock(open_mu_);
    (void)file_.Close();
  }

  // Reads exactly bytes.size() bytes at `offset`; for the last piece, also
  // makes sure that the file ends there.
  static plat::Status ReadPiece(const plat::File& file, int64_t offset, std::span<std::byte> bytes,
                                bool last) {
    auto got = file.ReadAt(bytes, offset);
    if (!got) return plat::Fail(got.error());
    if (*got < bytes.size()) return plat::Fail(Changed(file));
    if (!last) return {};
    std::byte extra[1];
    auto more = file.ReadAt(extra, offset + static_cast<int64_t>(bytes.size()));
    if (!more) return plat::Fail(more.error());
    if (*more != 0) return plat::Fail(Changed(file));
    return {};
  }

  // Parks piece `k` and, unless another worker is feeding the whole-file
  // hash, feeds it every parked piece that is next in order. The worker
  // that feeds the last piece finishes the file.
  plat::Status Feed(int64_t k, Parked piece, plat::BufferPool& pool, ObjectStore& store) {
    {
      std::lock_guard lock(mu_);
      parked_[static_cast<size_t>(k)] = std::move(piece);
      if (feeding_) return {};
      feeding_ = true;
    }
    while (true) {
      Parked next;
      {
        std::lock_guard lock(mu_);
        if (next_ == pieces()) break;
        Parked& slot = parked_[static_cast<size_t>(next_)];
        if (!slot.bytes) {
          feeding_ = false;
          return {};
        }
        next = std::move(slot);
        ++next_;
      }
      whole_.Update(std::span<const std::byte>(next.bytes.get(), next.size));
      pool.Give(std::move(next.bytes));
    }
    return Finish(store);
  }

  plat::Status Finish(ObjectStore& store) {
    out_.SHA256 = whole_.HexDigest();
    plat::Status st;
    if (source_.whole_too) st = store.PutRange(file_, out_.SHA256, 0, source_.size);
    Close();
    return st;
  }

  const SourceFile& source_;
  const int64_t chunk_size_;
  manifest::File& out_;

  std::mutex open_mu_;
  bool tried_ = false;      // guarded by open_mu_
  plat::File file_;         // guarded by open_mu_ while it opens and closes
  plat::Error open_error_;  // guarded by open_mu_

  std::mutex mu_;
  std::vector<Parked> parked_;  // by piece; guarded by mu_
  int64_t next_ = 0;            // the next piece the whole hash takes; guarded by mu_
  bool feeding_ = false;        // a worker is feeding whole_; guarded by mu_
  plat::Sha256 whole_;          // fed only by the feeding worker
};

// Every piece of every file, files largest first, each file's pieces in
// order, so that a large file does not finish last alone.
std::vector<Unit> Plan(const std::vector<SourceFile>& sources, std::deque<FileWork>& works) {
  std::vector<size_t> order(sources.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sources[a].size > sources[b].size; });
  std::vector<Unit> units;
  for (size_t i : order) {
    for (int64_t k = 0; k < works[i].pieces(); ++k) units.push_back({i, k});
  }
  return units;
}

// The number of workers: `threads`, or one per usable core when it is 0, and
// never more than there are pieces (but at least one).
size_t WorkerCount(int threads, size_t units) {
  const size_t wanted =
      threads > 0 ? static_cast<size_t>(threads) : static_cast<size_t>(plat::UsableCores());
  return std::min(wanted, std::max<size_t>(units, 1));
}

}  // namespace

plat::Status StoreFiles(const plat::ContextPtr& ctx, const std::vector<SourceFile>& sources,
                        int64_t chunk_size, int threads, ObjectStore& store,
                        std::vector<manifest::File>& files, int64_t memory) {
  std::deque<FileWork> works;
  for (size_t i = 0; i < sources.size(); ++i) works.emplace_back(sources[i], chunk_size, files[i]);
  const std::vector<Unit> units = Plan(sources, works);
  plat::BufferPool pool(static_cast<size_t>(std::max<int64_t>(2, memory / chunk_size)),
                        static_cast<size_t>(chunk_size));
  plat::Dealer deal(units.size(), ctx.get());
  // A worker takes its buffer before its piece: the piece that a file's
  // whole-file hash waits for always has one, so waiting for a buffer can
  // never wait on itself. Once dealing ends, or fails, the pool is closed
  // so that no worker waits any longer.
  auto work = [&] {
    while (true) {
      auto buf = pool.Take();
      if (!buf) deal.Fail(buf.error());
      if (!buf || !*buf) break;
      const std::optional<size_t> i = deal.Next();
      if (!i) {
        pool.Give(std::move(*buf));
        break;
      }
      const Unit u = units[*i];
      auto st = plat::CatchOutOfMemory(
          [&] { return works[u.file].HandlePiece(u.piece, std::move(*buf), pool, store); });
      if (!st) {
        deal.Fail(st.error());
        break;
      }
    }
    pool.Close();
  };
  std::vector<plat::Thread> workers = deal.StartWorkers(WorkerCount(threads, units.size()), work);
  // A thread the system refused stops the dealing: the workers that wait
  // for a buffer must not wait for pieces that will never be fed.
  if (deal.FirstError()) pool.Close();
  for (plat::Thread& w : workers) w.join();
  if (plat::Error err = deal.FirstError()) return plat::Fail(err);
  // Dealing that a cancellation ended left pieces unstored.
  if (ctx->Done()) return plat::Fail(ctx->Err());
  return {};
}

}  // namespace qm::publish
