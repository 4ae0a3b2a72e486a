#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"

namespace qm::plat {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenWithTheSameError) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  EXPECT_FALSE(grandchild->Done());
  root->Cancel();
  EXPECT_TRUE(Is(grandchild->Err(), ErrCanceled));
  EXPECT_EQ(child->Err(), ErrCanceled);
}

TEST(Context, ChildCancelLeavesParentLive) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(root->Done());
}

TEST(Context, FirstCauseWins) {
  auto ctx = Context::WithCancel(Context::Background());
  auto cause = NewError("parado");
  ctx->Cancel(cause);
  ctx->Cancel();
  EXPECT_EQ(ctx->Err(), cause);
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto root = Context::WithCancel(Context::Background());
  root->Cancel();
  EXPECT_EQ(Context::WithCancel(root)->Err(), ErrCanceled);
}

TEST(Context, DeadlinePasses) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx->WaitUntil(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);
}

TEST(Context, OnDoneRunsOnceAndRemovedCallbackNever) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0}, removed_runs{0};
  ctx->OnDone([&] { ++runs; });
  auto id = ctx->OnDone([&] { ++removed_runs; });
  ctx->RemoveOnDone(id);
  std::thread t([&] { ctx->Cancel(); });
  t.join();
  ctx->Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  ctx->OnDone([&] { ++runs; });  // already ended: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] { ctx->Cancel(); });
  EXPECT_TRUE(ctx->WaitUntil(std::chrono::steady_clock::now() + 10s));
  t.join();
}

TEST(Clock, TimerFiresResetsAndStops) {
  std::atomic<int> fired{0};
  auto timer = SystemClock().AfterFunc(10ms, [&] { ++fired; });
  for (int i = 0; i < 200 && fired == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired, 1);
  timer->Reset(10ms);
  for (int i = 0; i < 200 && fired == 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired, 2);
  timer->Reset(1h);
  timer->Stop();
  EXPECT_EQ(fired, 2);
}

TEST(Clock, SleepCtxEndsEarlyOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] { ctx->Cancel(); });
  EXPECT_FALSE(SleepCtx(*ctx, 1h));
  t.join();
}

}  // namespace
}  // namespace qm::plat
