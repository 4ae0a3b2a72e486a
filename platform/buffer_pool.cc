/*
 * Shares buffers under one mutex: Take reuses a free one or allocates until made_ reaches count_,
 * Give wakes one waiter and Close wakes them all.
 */
#include "platform/buffer_pool.h"

#include <new>
#include <utility>

#include "platform/out_of_memory.h"

namespace qm::plat {

Expected<BufferPool::Buffer> BufferPool::Take() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return closed_ || !free_.empty() || made_ < count_; });
  // Checked before the free list, so a closed pool gives a null buffer even when some are free.
  if (closed_) return Buffer();
  if (!free_.empty()) {
    Buffer buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  // Room for every buffer made, so that Give never allocates.
  const Status room = CatchOutOfMemory([&]() -> Status {
    free_.reserve(made_ + 1);
    return {};
  });
  if (!room) return Fail(room.error());
  Buffer made(new (std::nothrow) std::byte[size_]);
  if (!made) return Fail(ErrOutOfMemory);
  // Counted only after the allocation succeeded, so a failure leaves the place open.
  ++made_;
  return made;
}

void BufferPool::Give(Buffer buffer) {
  if (!buffer) return;
  {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buffer));
  }
  freed_.notify_one();
}

void BufferPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  freed_.notify_all();
}

}  // namespace qm::plat
