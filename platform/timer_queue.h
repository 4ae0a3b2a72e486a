// One background thread that runs callbacks at points of real monotonic
// time. Shared by context deadlines and the real clock's timers, so arming
// and re-arming a timer costs a map operation, not a thread.
#ifndef QM_PLATFORM_TIMER_QUEUE_H_
#define QM_PLATFORM_TIMER_QUEUE_H_

#include <cstdint>
#include <functional>

#include "platform/context.h"
#include "platform/error.h"

namespace qm::plat {

class TimerQueue {
 public:
  using Id = std::uint64_t;

  // The process-wide queue; its thread starts on first use.
  static TimerQueue& Get();

  // Starts the queue's thread unless it runs already; the system's refusal
  // comes back as an error. Until the thread runs, no timer fires: Add
  // tries again to start it.
  Status Start();

  // Schedules `fn` to run at `when`. Ids are never 0.
  Id Add(TimePoint when, std::function<void()> fn);
  // Moves a pending timer to `when`, or schedules it again if it already
  // ran or was cancelled (its callback is kept).
  void Reset(Id id, TimePoint when);
  // Stops a timer. When this returns its callback is not running and will
  // not run, unless called from inside that very callback.
  void Cancel(Id id);
  // Cancels and forgets the timer.
  void Remove(Id id);

 private:
  TimerQueue();
  struct Impl;
  Impl* impl_;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_TIMER_QUEUE_H_
