// A clock for tests that moves only when told to, so that a 60 s back-off or
// a 30 s stall costs no real time.
//
//   test::ScopedFakeClock clock(test::FakeClock::kAutoAdvance);
//   ... code under test pauses through plat::SleepCtx / Ticker / AfterFunc ...
//   EXPECT_EQ(clock->PauseDurations(), (std::vector<plat::Duration>{...}));
//
// Two modes:
//  - kManual: a wait blocks (in real time) until Advance() moves the time to
//    its deadline or its context ends. Advance fires the timers that come
//    due, in order of their due time, on the calling thread.
//  - kAutoAdvance: a wait with a deadline returns at once, moving the time
//    to that deadline (firing the timers due by then), unless its context
//    has ended. SetAutoAdvanceMinimum(d) keeps waits shorter than `d` in
//    manual mode, so that a fast ticker does not race the time forward while
//    the longer pauses of the code under test pass at once.
//
// Every wait is recorded in order (its length and whether a context could
// cut it short), in both modes. Timers follow the contract of plat::Timer:
// Reset re-arms (also after firing), Stop returns only when the action is
// not running, unless called from inside the action. All members are safe
// to call from any thread. A FakeClock must outlive its timers and waiters.
#ifndef QM_TESTS_SUPPORT_FAKE_CLOCK_H_
#define QM_TESTS_SUPPORT_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/clock.h"

namespace qm::test {

// One wait that the code under test asked the clock for.
struct Pause {
  plat::Duration length{0};  // deadline minus the time when the wait began
  bool cancellable = false;  // a context was given (SleepCtx, Ticker), not a plain Sleep
  bool operator==(const Pause&) const = default;
};

class FakeClock : public plat::Clock {
 public:
  enum Mode { kManual, kAutoAdvance };

  explicit FakeClock(Mode mode = kManual);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  plat::TimePoint Now() override;
  bool WaitUntil(const plat::Context* ctx, plat::TimePoint deadline) override;
  std::unique_ptr<plat::Timer> AfterFunc(plat::Duration d, std::function<void()> action) override;

  // Moves the time forward by `d`, firing every timer that comes due (each
  // at its own due time) and waking the waits whose deadline has come.
  void Advance(plat::Duration d);

  void SetMode(Mode mode);
  // In kAutoAdvance, waits shorter than `d` block as in kManual.
  void SetAutoAdvanceMinimum(plat::Duration d);

  // Time passed since the clock was made.
  plat::Duration Elapsed();

  std::vector<Pause> Pauses();
  std::vector<plat::Duration> PauseDurations();
  // The sum of all recorded pause lengths.
  plat::Duration TotalPaused();
  void ClearPauses();

  // Threads blocked in WaitUntil right now.
  int Waiters();
  // Waits (in real time, up to `timeout`) until at least `n` threads are
  // blocked in WaitUntil. False on timeout.
  bool WaitForWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The soonest due time of an armed timer or deadline of a blocked wait,
  // leaving out the waits with less than `shortest_wait` to go; nothing when
  // there is none.
  std::optional<plat::TimePoint> NextDeadline(plat::Duration shortest_wait = {});
  // Threads blocked in a timer's Stop (or destructor) until its running
  // action ends.
  int StoppersWaiting();
  // Timers armed right now.
  int ArmedTimers();
  // Waits (in real time) until at least `n` timers are armed. False on timeout.
  bool WaitForArmedTimers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct TimerState;
  class FakeTimer;

  // Moves now to `target`, firing due timers; called without mu_ held.
  void AdvanceTo(plat::TimePoint target);
  // The armed timer due soonest at or before `target`, or null; under mu_.
  std::shared_ptr<TimerState> NextDue(plat::TimePoint target);
  void StopTimer(const std::shared_ptr<TimerState>& t);
  void ResetTimer(const std::shared_ptr<TimerState>& t, plat::Duration d);

  std::mutex mu_;
  std::condition_variable cv_;  // time moved, a context ended, a timer ran or changed
  Mode mode_;
  plat::Duration auto_minimum_{0};
  const plat::TimePoint start_;
  plat::TimePoint now_;
  std::vector<Pause> pauses_;
  int waiters_ = 0;
  std::multiset<plat::TimePoint> wait_deadlines_;  // of the waits blocked right now
  int stoppers_waiting_ = 0;
  uint64_t next_seq_ = 0;
  std::vector<std::shared_ptr<TimerState>> timers_;
};

// Installs `clock` as the current clock for the lifetime of this object
// and restores the system clock afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(plat::Clock* clock) { plat::SetClockForTesting(clock); }
  ~ScopedClock() { plat::SetClockForTesting(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// A FakeClock installed as the current clock for the lifetime of this object.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(FakeClock::Mode mode = FakeClock::kManual)
      : clock_(mode), install_(&clock_) {}
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }
  FakeClock* get() { return &clock_; }

 private:
  FakeClock clock_;
  ScopedClock install_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_FAKE_CLOCK_H_
