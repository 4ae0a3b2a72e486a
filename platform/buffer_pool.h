// A fixed number of equal byte buffers shared by a group of workers: the
// bound on the memory of work that holds data for a while (a piece read
// now and finished later by another worker).
//
// Take hands out a free buffer and waits while every buffer is out; once
// the pool is closed it hands out nothing and wakes every waiter, so that
// workers whose work has ended (or failed) never wait for a buffer that no
// one will give back. Buffers are allocated on first use, left
// uninitialised, and reused after that.
//
//   plat::BufferPool pool(8, 1 << 20);
//   worker:  auto buf = pool.Take();      // waits; null once closed
//            ... fill and use buf->get() ...
//            pool.Give(std::move(*buf));  // any worker may give it back
//   owner:   pool.Close() when no worker should wait any more.
//
// Any number of threads take, give and close. Nothing here throws.
#ifndef QM_PLATFORM_BUFFER_POOL_H_
#define QM_PLATFORM_BUFFER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"

namespace qm::plat {

class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::byte[]>;

  // At most `count` (at least one) buffers of `size` bytes each.
  BufferPool(size_t count, size_t size) : count_(count > 0 ? count : 1), size_(size) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  size_t buffer_size() const { return size_; }

  // A free buffer of buffer_size() bytes, waiting while all are out; a null
  // buffer once the pool is closed; ErrOutOfMemory when a new buffer cannot
  // be allocated.
  Expected<Buffer> Take();

  // Returns a buffer that Take handed out (a null one is ignored).
  void Give(Buffer buffer);

  // Take hands out nothing more, now and later; waiters wake with a null
  // buffer. Buffers still out may be given back as usual.
  void Close();

 private:
  const size_t count_;
  const size_t size_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Buffer> free_;  // guarded by mu_
  size_t made_ = 0;           // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_BUFFER_POOL_H_
