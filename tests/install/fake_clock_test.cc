// The controllable test clock that the engine's tests drive instead of real
// time: waits, timers and tickers must behave as the clock seam promises.
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using plat::Context;

// The second field of a Pause tells whether the wait could be cancelled: SleepCtx records true,
// plain Sleep records false. Both waits move the clock by their full length, so 15 s and 500 ms
// add up to 15500 ms.
TEST(FakeClockTest, AutoAdvanceReturnsAtOnceAndRecordsEveryPause) {
  ScopedFakeClock clock(FakeClock::kAutoAdvance);
  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_TRUE(plat::SleepCtx(*ctx, 15s));
  plat::Sleep(500ms);
  EXPECT_EQ(clock->Elapsed(), 15500ms);
  EXPECT_EQ(clock->Pauses(), (std::vector<Pause>{{15s, true}, {500ms, false}}));
  EXPECT_EQ(clock->TotalPaused(), 15500ms);

  ctx->Cancel();
  // A wait refused because its context has ended is still recorded as a pause, so from here on the
  // recorded pauses add up to more than the elapsed time.
  EXPECT_FALSE(plat::SleepCtx(*ctx, 20s));
  EXPECT_EQ(clock->Elapsed(), 15500ms) << "a wait on an ended context does not move time";
  EXPECT_EQ(clock->PauseDurations().back(), 20s);
}

TEST(FakeClockTest, AutoAdvanceMinimumKeepsShortWaitsManual) {
  ScopedFakeClock clock(FakeClock::kAutoAdvance);
  clock->SetAutoAdvanceMinimum(300ms);
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    plat::SleepCtx(*ctx, 250ms);
    woke = true;
  });
  // The short wait must be registered before the main thread sleeps. If the 1 s sleep came first,
  // the waiter would start at 1 s with a deadline of 1.25 s, and the join below would hang.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_FALSE(woke.load());
  EXPECT_TRUE(plat::SleepCtx(*ctx, 1s));  // long enough to pass at once, waking the short one
  waiter.join();
  EXPECT_TRUE(woke.load());
  // The waits overlap, so the clock shows 1 s and not 1.25 s.
  EXPECT_EQ(clock->Elapsed(), 1s);
}

TEST(FakeClockTest, ManualWaitEndsWhenTimeReachesItsDeadlineOrItsContextEnds) {
  ScopedFakeClock clock;
  auto ctx = Context::WithCancel(Context::Background());
  // -1 means the wait has not returned, 1 that it ran to its deadline, 0 that its context ended
  // it.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = plat::SleepCtx(*ctx, 1s) ? 1 : 0; });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(999ms);
  EXPECT_EQ(clock->Waiters(), 1);
  EXPECT_EQ(result.load(), -1);
  clock->Advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), 1);

  std::thread cancelled([&] { result = plat::SleepCtx(*ctx, 1h) ? 1 : 0; });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  ctx->Cancel();
  cancelled.join();
  EXPECT_EQ(result.load(), 0);
  // Ending the one-hour wait by its context leaves the time where the first wait put it.
  EXPECT_EQ(clock->Elapsed(), 1s);
}

TEST(FakeClockTest, TimersFireInDueOrderAtTheirDueTime) {
  ScopedFakeClock clock;
  std::vector<std::pair<int, plat::Duration>> fired;
  plat::TimePoint start = clock->Now();
  // The timers are armed out of order, and one Advance later crosses both remaining due times.
  // Each action reads the clock itself, which must show 1 s and 3 s and not the 10 s target.
  auto late = clock->AfterFunc(3s, [&] { fired.push_back({2, clock->Now() - start}); });
  auto early = clock->AfterFunc(1s, [&] { fired.push_back({1, clock->Now() - start}); });
  auto stopped = clock->AfterFunc(2s, [&] { fired.push_back({3, clock->Now() - start}); });
  stopped->Stop();
  EXPECT_EQ(clock->ArmedTimers(), 2);
  clock->Advance(10s);
  EXPECT_EQ(fired, (std::vector<std::pair<int, plat::Duration>>{{1, 1s}, {2, 3s}}));

  // The clock stands at 10 s, so the new due time is 15 s: nothing fires at 14 s, and the action
  // runs at 15 s.
  early->Reset(5s);  // re-arming after it fired
  clock->Advance(4s);
  EXPECT_EQ(fired.size(), 2u);
  clock->Advance(1s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired.back(), (std::pair<int, plat::Duration>{1, 15s}));
}

TEST(FakeClockTest, ResetMovesAPendingTimer) {
  ScopedFakeClock clock;
  int fired = 0;
  auto t = clock->AfterFunc(1s, [&] { ++fired; });
  clock->Advance(900ms);
  // Reset counts from now: 900 ms plus 1 s is 1900 ms. The next step ends at 1800 ms, past the old
  // due time of 1 s, and must fire nothing.
  t->Reset(1s);
  clock->Advance(900ms);
  EXPECT_EQ(fired, 0);
  clock->Advance(100ms);
  EXPECT_EQ(fired, 1);
}

TEST(FakeClockTest, AutoAdvanceFiresTimersDueBeforeTheDeadline) {
  ScopedFakeClock clock(FakeClock::kAutoAdvance);
  auto ctx = Context::WithCancel(Context::Background());
  // The timer is due at 2 s, inside the 5 s wait, so auto-advance has to run it on the way and not
  // jump over it.
  auto t = clock->AfterFunc(2s, [&] { ctx->Cancel(plat::ErrDeadlineExceeded); });
  EXPECT_FALSE(plat::SleepCtx(*ctx, 5s)) << "the timer ended the context during the wait";
  EXPECT_TRUE(plat::Is(ctx->Err(), plat::ErrDeadlineExceeded));
}

TEST(FakeClockTest, StopWaitsForARunningAction) {
  ScopedFakeClock clock;
  std::atomic<bool> inside{false}, release{false}, done{false}, stopped{false};
  auto t = clock->AfterFunc(1s, [&] {
    inside = true;
    while (!release) std::this_thread::yield();
    done = true;
  });
  std::thread advancer([&] { clock->Advance(1s); });
  while (!inside) std::this_thread::yield();
  std::thread stopper([&] {
    t->Stop();
    stopped = true;
  });
  // The action is let go only once the stopper is blocked in Stop (or, if
  // Stop does not wait, once it has returned).
  while (clock->StoppersWaiting() == 0 && !stopped) std::this_thread::yield();
  // This check must come before the release, since afterwards Stop may rightly have returned.
  EXPECT_FALSE(stopped.load()) << "Stop returned while the action was running";
  release = true;
  stopper.join();
  advancer.join();
  EXPECT_TRUE(done.load());
}

TEST(FakeClockTest, StopFromInsideTheActionDoesNotWaitForItself) {
  ScopedFakeClock clock;
  // Declared before the timer is made because the action reaches it by reference.
  std::unique_ptr<plat::Timer> t;
  int fired = 0;
  t = clock->AfterFunc(1s, [&] {
    ++fired;
    // Waiting here for the running action to end would block for good, as the action cannot end
    // before Stop returns.
    t->Stop();
  });
  clock->Advance(2s);
  EXPECT_EQ(fired, 1);
}

TEST(FakeClockTest, TickerTicksOnTheFakeTime) {
  ScopedFakeClock clock;
  auto stop = Context::WithCancel(Context::Background());
  plat::TimePoint start = clock->Now();
  std::vector<plat::Duration> ticks;  // read after the join only
  std::atomic<int> count{0};
  std::thread ticking([&] {
    plat::Ticker ticker(250ms);
    while (auto tick = ticker.Next(*stop)) {
      ticks.push_back(*tick - start);
      // Raised after the tick is stored, so a count of i means that i ticks are in the vector.
      ++count;
    }
  });
  for (int i = 1; i <= 3; ++i) {
    // Each step waits until the ticker is blocked in Next. The first time this also ensures that
    // the ticker was created at time zero, which puts its ticks at 250, 500 and 750 ms.
    ASSERT_TRUE(clock->WaitForWaiters(1));
    clock->Advance(250ms);
    while (count.load() < i) std::this_thread::yield();
  }
  ASSERT_TRUE(clock->WaitForWaiters(1));
  // Ending the context makes the pending Next return empty, which ends the loop and lets the
  // thread be joined.
  stop->Cancel();
  ticking.join();
  EXPECT_EQ(ticks, (std::vector<plat::Duration>{250ms, 500ms, 750ms}));
}

}  // namespace
}  // namespace qm::test
