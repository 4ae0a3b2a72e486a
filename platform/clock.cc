/*
 * Routes pauses and timers through one process-wide Clock pointer, with a RealClock standing in
 * while it is null. Sleep, SleepCtx and Ticker turn durations into deadlines on the current clock
 * and block in its WaitUntil. The real clock's timers are entries in the shared TimerQueue, which
 * a SystemTimer knows by id and removes when destroyed.
 */
#include "platform/clock.h"

#include <atomic>
#include <optional>
#include <thread>

#include "platform/timer_queue.h"

namespace qm::plat {
namespace {

class SystemTimer : public Timer {
 public:
  SystemTimer(Duration d, std::function<void()> action)
      : id_(TimerQueue::Get().Add(std::chrono::steady_clock::now() + d, std::move(action))) {}
  ~SystemTimer() override { TimerQueue::Get().Remove(id_); }
  void Reset(Duration d) override {
    TimerQueue::Get().Reset(id_, std::chrono::steady_clock::now() + d);
  }
  void Stop() override { TimerQueue::Get().Cancel(id_); }

 private:
  TimerQueue::Id id_;
};

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(const Context* ctx, TimePoint deadline) override {
    if (ctx == nullptr) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    // Context::WaitUntil returns true when the context ended, the opposite sense; a context that
    // has already ended gives false here even if the deadline has passed.
    return !ctx->WaitUntil(deadline);
  }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> action) override {
    return std::make_unique<SystemTimer>(d, std::move(action));
  }
};

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Status StartSystemTimers() { return TimerQueue::Get().Start(); }

Clock& CurrentClock() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : SystemClock();
}

void SetClockForTesting(Clock* clock) { installed.store(clock, std::memory_order_release); }

void Sleep(Duration d) {
  Clock& c = CurrentClock();
  c.WaitUntil(nullptr, c.Now() + d);
}

bool SleepCtx(const Context& ctx, Duration d) {
  Clock& c = CurrentClock();
  return c.WaitUntil(&ctx, c.Now() + d);
}

Ticker::Ticker(Duration period) : period_(period), next_(CurrentClock().Now() + period) {}

std::optional<TimePoint> Ticker::Next(const Context& stop) {
  Clock& c = CurrentClock();
  if (!c.WaitUntil(&stop, next_)) return std::nullopt;
  TimePoint tick = c.Now();
  next_ += period_;
  // With a 10 s period and next_ at 10, a tick at 12 keeps 20, while one at 25 finds 20 already
  // past and moves to 35.
  if (next_ <= tick) next_ = tick + period_;
  return tick;
}

}  // namespace qm::plat
