// Moves a FakeClock forward by itself whenever the process has nothing left
// to do but wait: every other thread of the process asleep (blocked in a
// wait, a poll or a sleep), none running, runnable or in an uninterruptible
// wait (disk I/O), on every look over a quiet window of 50 ms (longer than
// the kernel's own short waits, such as a delayed TCP acknowledgement).
// Each such window moves the time to the next deadline that the clock
// knows (a timer's, or a blocked wait's), by at most `longest_step`. So a
// stalled transfer, a back-off or a deadline passes as soon as everything
// waits for it, while a thread that still works (a transfer that moves, a
// server that sends, a file being written) holds the time where it is: how
// fast the machine is changes how long a case takes, not what it sees.
//
//   test::FakeClock clock;                        // kManual
//   test::ScopedClock install(&clock);
//   test::QuietClockDriver driver(clock);
//   ... run code whose pauses go through the clock ...
//
// Waits shorter than 300 ms (the ticks of progress reports) are not aimed
// at: a step passes them on its way. The longest step bounds how far the
// time jumps at once, so that work that resumes between two windows (a
// server that trickles in real time) sees the time move by at most that
// much meanwhile. Only the threads of this process are looked at, through
// /proc/self/task (Linux).
#ifndef QM_TESTS_SUPPORT_QUIET_CLOCK_H_
#define QM_TESTS_SUPPORT_QUIET_CLOCK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/fake_clock.h"

namespace qm::test {

// True when every thread of this process but the caller is asleep right now.
bool OtherThreadsAsleep();

class QuietClockDriver {
 public:
  explicit QuietClockDriver(FakeClock& clock, plat::Duration longest_step = std::chrono::seconds(5),
                            bool held = false);
  // Stops moving the time and joins its thread.
  ~QuietClockDriver();
  QuietClockDriver(const QuietClockDriver&) = delete;
  QuietClockDriver& operator=(const QuietClockDriver&) = delete;

  // While held, the time stands still, however quiet the process is. Once
  // Hold returns, no step is under way.
  void Hold();
  void Release();
  // How many steps the time was moved so far.
  int Steps() const { return steps_.load(); }

 private:
  void Drive();
  // True when the process stayed quiet for the whole quiet window; false at
  // the first look that finds a thread at work, or when stopped or held.
  bool StaysQuiet();
  bool Holding();
  // How far the time moves in the next step.
  plat::Duration NextStep();

  FakeClock& clock_;
  const plat::Duration longest_step_;
  std::mutex mu_;
  std::condition_variable cv_;  // held_ or stop_ changed
  std::mutex step_mu_;          // held while the time moves
  bool held_;
  bool stop_ = false;
  std::atomic<int> steps_{0};
  std::thread thread_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_QUIET_CLOCK_H_
