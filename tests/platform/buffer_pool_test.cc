// The bounded pool of buffers that workers share.
#include "platform/buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/thread.h"

namespace qm::plat {
namespace {

BufferPool::Buffer Taken(BufferPool& pool) {
  auto buf = pool.Take();
  EXPECT_TRUE(buf.has_value());
  return buf ? std::move(*buf) : BufferPool::Buffer();
}

TEST(BufferPool, NeverMoreThanItsCountAndGivenBuffersAreReused) {
  BufferPool pool(2, 4096);
  BufferPool::Buffer a = Taken(pool);
  BufferPool::Buffer b = Taken(pool);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a[4095] = std::byte{7};  // the whole size is there
  std::byte* const given = b.get();
  // Both buffers are out: a third Take can only end with the one given back.
  BufferPool::Buffer third;
  auto waiter = StartThread([&] { third = Taken(pool); });
  ASSERT_TRUE(waiter.has_value());
  pool.Give(std::move(b));
  waiter->join();
  EXPECT_EQ(third.get(), given);
}

TEST(BufferPool, CloseWakesWaitersAndHandsOutNothingMore) {
  BufferPool pool(1, 16);
  BufferPool::Buffer only = Taken(pool);
  std::vector<Thread> waiters;
  std::vector<BufferPool::Buffer> got(3);
  for (auto& g : got) {
    auto t = StartThread([&pool, &g] { g = Taken(pool); });
    ASSERT_TRUE(t.has_value());
    waiters.push_back(std::move(*t));
  }
  pool.Close();
  for (Thread& w : waiters) w.join();
  for (const auto& g : got) EXPECT_EQ(g, nullptr);
  pool.Give(std::move(only));  // still accepted after closing
  EXPECT_EQ(Taken(pool), nullptr);
}

}  // namespace
}  // namespace qm::plat
