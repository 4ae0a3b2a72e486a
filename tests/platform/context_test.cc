#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "tests/support/fake_clock.h"

namespace qm::plat {
namespace {

using namespace std::chrono_literals;

// A flag that one thread raises and others wait for.
class Flag {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      up_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return up_; });
  }
  // Waits at most `d`.
  void WaitAtMost(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return up_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

// How long a callback or timer action below stays running, unless the call
// that should wait for it returns first and raises `returned`. A call that
// waits returns only after the action ended, however slow the machine; one
// that does not returns during the pause (unless the test's thread is held
// up for all of it), and the test sees the action still running.
constexpr auto kRunningFor = 200ms;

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

// Rounds of Cancel on one thread against RemoveOnDone on another, the two
// calls shifted against each other by a different small delay each round.
// A callback that starts after RemoveOnDone has returned is late.
#if defined(__SANITIZE_THREAD__)
constexpr int kRaceRounds = 5'000;
#else
constexpr int kRaceRounds = 50'000;
#endif

void Spin(int n) {
  for (int k = 0; k < n; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
}

TEST(Context, RemovedCallbackNeverRunsAfterRemoveReturnsWhileCancelRaces) {
  std::atomic<int> go{0}, finished{0}, late{0}, ran{0};
  std::atomic<bool> removed{false};
  std::atomic<Context*> current{nullptr};
  std::thread canceller([&] {
    for (int r = 1; r <= kRaceRounds; ++r) {
      while (go.load(std::memory_order_acquire) != r) {
      }
      Spin(r * 7 % 100);
      current.load()->Cancel();
      finished.store(r, std::memory_order_release);
    }
  });
  for (int r = 1; r <= kRaceRounds; ++r) {
    auto ctx = Context::WithCancel(Context::Background());
    removed = false;
    auto id = ctx->OnDone([&] {
      ++ran;
      if (removed.load()) ++late;
    });
    current = ctx.get();
    go.store(r, std::memory_order_release);
    Spin(r * 13 % 1000);
    ctx->RemoveOnDone(id);
    removed = true;
    while (finished.load(std::memory_order_acquire) != r) {
    }
  }
  canceller.join();
  EXPECT_EQ(late.load(), 0) << "of " << ran.load() << " callbacks that ran";
  EXPECT_GT(ran.load(), 0) << "the two calls never overlapped";
}

TEST(Context, RemoveOnDoneWaitsForTheRunningCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  Flag entered, returned;
  std::atomic<bool> ended{false};
  auto id = ctx->OnDone([&] {
    entered.Raise();
    returned.WaitAtMost(kRunningFor);
    ended = true;
  });
  std::thread canceller([&] { ctx->Cancel(); });
  entered.Wait();
  ctx->RemoveOnDone(id);
  const bool ended_before_return = ended.load();
  returned.Raise();
  EXPECT_TRUE(ended_before_return) << "RemoveOnDone returned while its callback was running";
  canceller.join();
}

TEST(Context, CallbackMayRemoveItselfAndLaterOnesStillRun) {
  auto ctx = Context::WithCancel(Context::Background());
  Context::CallbackId self = 0;
  int runs = 0;
  self = ctx->OnDone([&] {
    ctx->RemoveOnDone(self);  // from inside: must not wait for itself
    ++runs;
  });
  ctx->OnDone([&] { ++runs; });
  ctx->Cancel();
  EXPECT_EQ(runs, 2);
}

TEST(Context, DeadlineRunsOnTheCurrentClock) {
  test::ScopedFakeClock clock;
  auto ctx = Context::WithTimeout(Context::Background(), 60s);
  auto child = Context::WithCancel(ctx);
  clock->Advance(60s - 1ms);
  EXPECT_FALSE(ctx->Done());
  clock->Advance(1ms);
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded);

  auto dropped = Context::WithTimeout(Context::Background(), 1s);
  EXPECT_EQ(clock->ArmedTimers(), 1);
  dropped.reset();
  EXPECT_EQ(clock->ArmedTimers(), 0) << "a context that is gone leaves no timer behind";
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] { ctx->Cancel(); });
  EXPECT_TRUE(ctx->WaitUntil(std::chrono::steady_clock::now() + 10s));
  t.join();
}

TEST(Clock, TimerFiresAndFiresAgainAfterReset) {
  std::atomic<int> fired{0};
  auto timer = SystemClock().AfterFunc(10ms, [&] { ++fired; });
  for (int i = 0; i < 200 && fired == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired, 1);
  timer->Reset(10ms);
  for (int i = 0; i < 200 && fired == 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired, 2);
}

// The real clock's timers fire in the order of their due times on one
// thread: once a later timer has fired, a stopped earlier one would have
// fired before it.
TEST(Clock, StoppedTimerDoesNotFire) {
  std::atomic<int> stopped_fired{0};
  std::atomic<bool> later_fired{false};
  auto stopped = SystemClock().AfterFunc(1h, [&] { ++stopped_fired; });
  stopped->Reset(50ms);  // re-armed, then stopped well before it is due
  stopped->Stop();
  auto later = SystemClock().AfterFunc(100ms, [&] { later_fired = true; });
  for (int i = 0; i < 1000 && !later_fired; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(later_fired.load());
  EXPECT_EQ(stopped_fired.load(), 0);

  stopped->Reset(1ms);  // a stopped timer can be armed again
  for (int i = 0; i < 1000 && stopped_fired == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stopped_fired.load(), 1);
}

TEST(Clock, StopWaitsForTheRunningAction) {
  Flag entered, returned;
  std::atomic<bool> ended{false};
  auto timer = SystemClock().AfterFunc(1ms, [&] {
    entered.Raise();
    returned.WaitAtMost(kRunningFor);
    ended = true;
  });
  entered.Wait();
  timer->Stop();
  const bool ended_before_return = ended.load();
  returned.Raise();
  EXPECT_TRUE(ended_before_return) << "Stop returned while the action was running";
}

TEST(Clock, SleepCtxEndsEarlyOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] { ctx->Cancel(); });
  EXPECT_FALSE(SleepCtx(*ctx, 1h));
  t.join();
}

}  // namespace
}  // namespace qm::plat
