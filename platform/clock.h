// The clock seam: every pause, ticker and timer of the install engine goes
// through the current Clock, so tests can replace real time with a clock
// they drive themselves (and a 60 s back-off takes no time at all).
//
// The program uses SystemClock(); a test installs its own with
// SetClockForTesting and restores the system clock with nullptr.
#ifndef QM_PLATFORM_CLOCK_H_
#define QM_PLATFORM_CLOCK_H_

#include <functional>
#include <memory>
#include <optional>

#include "platform/context.h"

namespace qm::plat {

// A one-shot timer whose action runs on a timer thread.
class Timer {
 public:
  virtual ~Timer() = default;  // stops the timer
  // Arms the timer again to fire `d` from now (also after it has fired).
  virtual void Reset(Duration d) = 0;
  // Disarms it. When Stop returns the action is not running and will not
  // run, unless Stop is called from inside the action.
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual TimePoint Now() = 0;
  // Blocks until Now() reaches `deadline` or `ctx` (when not null) ends.
  // Returns true when the deadline was reached, false when ctx ended first.
  virtual bool WaitUntil(const Context* ctx, TimePoint deadline) = 0;
  // Runs `action` once, `d` from now, unless the timer is stopped first.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> action) = 0;
};

// Real monotonic time.
Clock& SystemClock();
// Starts the thread that runs the system clock's timers (and so context
// deadlines), unless it runs already. The program calls it early, so that
// a thread the system refuses ends the run with this error instead of
// leaving timers that never fire; otherwise it starts on first use.
Status StartSystemTimers();
// The clock in use: the system clock unless a test installed another.
Clock& CurrentClock();
// Installs `clock` for the whole process; nullptr restores the system clock.
void SetClockForTesting(Clock* clock);

// A plain pause that nothing cuts short.
void Sleep(Duration d);
// A pause that ends early when `ctx` ends. Returns true when it ran out,
// false when ctx ended first.
bool SleepCtx(const Context& ctx, Duration d);

// Ticks every `period` of the current clock, the first one `period` after
// construction. A tick that is late is not made up: the next one is
// scheduled from the late tick.
class Ticker {
 public:
  explicit Ticker(Duration period);
  // Waits for the next tick. Returns the tick's time, or nothing when
  // `stop` ended first.
  std::optional<TimePoint> Next(const Context& stop);

 private:
  Duration period_;
  TimePoint next_;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_CLOCK_H_
