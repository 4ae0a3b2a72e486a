/*
 * Provides a clock whose time moves only when AdvanceTo runs, called by a test or, in auto-advance
 * mode, by a waiting thread itself. Waits and timers share one mutex and one condition variable,
 * which is notified at changes that a blocked thread may be watching for. Timer actions run on the
 * advancing thread with the mutex released, so they may use the clock. Tests can wait for a number
 * of waiters or armed timers before advancing, which avoids racing the code they drive.
 */
#include "tests/support/fake_clock.h"

#include <algorithm>
#include <thread>

namespace qm::test {

// Held by shared_ptr in the timer handle, in timers_ and in a running AdvanceTo, so an action may
// destroy its own handle without freeing the state under it.
struct FakeClock::TimerState {
  uint64_t seq = 0;  // creation order, to fire timers due at the same time in order
  plat::TimePoint due;
  bool armed = false;
  std::vector<std::thread::id> runners;  // threads running the action right now
  std::function<void()> action;
};

class FakeClock::FakeTimer : public plat::Timer {
 public:
  FakeTimer(FakeClock* clock, std::shared_ptr<TimerState> state)
      : clock_(clock), state_(std::move(state)) {}
  ~FakeTimer() override {
    // Must come before taking mu_, which StopTimer locks itself. It also waits out an action
    // running on another thread.
    clock_->StopTimer(state_);
    std::lock_guard lock(clock_->mu_);
    std::erase(clock_->timers_, state_);
  }
  void Reset(plat::Duration d) override { clock_->ResetTimer(state_, d); }
  void Stop() override { clock_->StopTimer(state_); }

 private:
  FakeClock* clock_;
  std::shared_ptr<TimerState> state_;
};

FakeClock::FakeClock(Mode mode)
    : mode_(mode), start_(plat::TimePoint{} + std::chrono::hours(1000)), now_(start_) {}

FakeClock::~FakeClock() = default;

plat::TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

// Returns true when the deadline is reached and false when the context ended, even if both
// happened. The pause is recorded first, so waits that end at once are listed too, and one with a
// past deadline has a negative length.
bool FakeClock::WaitUntil(const plat::Context* ctx, plat::TimePoint deadline) {
  bool advance = false;
  {
    std::lock_guard lock(mu_);
    plat::Duration length = deadline - now_;
    pauses_.push_back(Pause{length, ctx != nullptr});
    // In auto-advance mode a wait shorter than the minimum still blocks until something else moves
    // the time.
    advance = mode_ == kAutoAdvance && length >= auto_minimum_;
  }
  if (ctx != nullptr && ctx->Done()) return false;
  if (advance) {
    AdvanceTo(deadline);
    // A timer action run by AdvanceTo may have ended the context, so it is checked again.
    return !(ctx != nullptr && ctx->Done());
  }

  bool ended = false;
  plat::Context::CallbackId id = 0;
  if (ctx != nullptr) {
    // Not under mu_: OnDone may run the callback at once on this thread.
    id = ctx->OnDone([this, &ended] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
  }
  {
    std::unique_lock lock(mu_);
    ++waiters_;
    const auto waiting = wait_deadlines_.insert(deadline);
    cv_.notify_all();
    cv_.wait(lock, [&] { return ended || now_ >= deadline; });
    // Erasing by iterator removes this wait's own entry and leaves equal deadlines of other
    // threads.
    wait_deadlines_.erase(waiting);
    --waiters_;
    cv_.notify_all();
  }
  // Not under mu_: RemoveOnDone waits for a running callback, which takes mu_.
  if (ctx != nullptr) ctx->RemoveOnDone(id);
  return !ended;
}

std::unique_ptr<plat::Timer> FakeClock::AfterFunc(plat::Duration d, std::function<void()> action) {
  auto state = std::make_shared<TimerState>();
  state->action = std::move(action);
  {
    std::lock_guard lock(mu_);
    state->seq = next_seq_++;
    // A zero or negative delay does not fire here; the action waits for the next AdvanceTo.
    state->due = now_ + d;
    state->armed = true;
    timers_.push_back(state);
    cv_.notify_all();
  }
  return std::make_unique<FakeTimer>(this, std::move(state));
}

void FakeClock::Advance(plat::Duration d) {
  plat::TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  AdvanceTo(target);
}

// Fires one timer per turn at its own due time. With timers at 3 and 5 and a target of 10, the
// actions see 3 and 5, and then the time becomes 10. The next timer is looked up afresh each turn,
// so one armed by an action also fires if due by the target.
void FakeClock::AdvanceTo(plat::TimePoint target) {
  for (;;) {
    std::unique_lock lock(mu_);
    std::shared_ptr<TimerState> t = NextDue(target);
    if (!t) {
      if (now_ < target) now_ = target;
      cv_.notify_all();
      return;
    }
    if (now_ < t->due) now_ = t->due;
    // Disarmed before the action runs, so that a Reset made inside the action stays in force.
    t->armed = false;
    t->runners.push_back(std::this_thread::get_id());
    cv_.notify_all();
    lock.unlock();

    t->action();

    lock.lock();
    auto it = std::find(t->runners.begin(), t->runners.end(), std::this_thread::get_id());
    if (it != t->runners.end()) t->runners.erase(it);
    cv_.notify_all();
  }
}

// The caller must hold mu_. Timers due at the same time go in creation order.
std::shared_ptr<FakeClock::TimerState> FakeClock::NextDue(plat::TimePoint target) {
  std::shared_ptr<TimerState> best;
  for (const auto& t : timers_) {
    if (!t->armed || t->due > target) continue;
    if (!best || t->due < best->due || (t->due == best->due && t->seq < best->seq)) best = t;
  }
  return best;
}

void FakeClock::StopTimer(const std::shared_ptr<TimerState>& t) {
  std::unique_lock lock(mu_);
  t->armed = false;
  cv_.notify_all();
  std::thread::id self = std::this_thread::get_id();
  auto onlySelfRuns = [&] {
    return std::all_of(t->runners.begin(), t->runners.end(),
                       [&](std::thread::id id) { return id == self; });
  };
  // An action may stop its own timer: waiting for itself here would never end.
  if (onlySelfRuns()) return;
  ++stoppers_waiting_;
  cv_.notify_all();
  cv_.wait(lock, onlySelfRuns);
  --stoppers_waiting_;
}

// Does not wait for a running action, and keeps the timer's place in the creation order.
void FakeClock::ResetTimer(const std::shared_ptr<TimerState>& t, plat::Duration d) {
  std::lock_guard lock(mu_);
  t->due = now_ + d;
  t->armed = true;
  cv_.notify_all();
}

void FakeClock::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  // A thread already blocked in WaitUntil keeps waiting; the mode is read once, at its start.
  mode_ = mode;
}

void FakeClock::SetAutoAdvanceMinimum(plat::Duration d) {
  std::lock_guard lock(mu_);
  auto_minimum_ = d;
}

plat::Duration FakeClock::Elapsed() {
  std::lock_guard lock(mu_);
  return now_ - start_;
}

std::vector<Pause> FakeClock::Pauses() {
  std::lock_guard lock(mu_);
  return pauses_;
}

std::vector<plat::Duration> FakeClock::PauseDurations() {
  std::lock_guard lock(mu_);
  std::vector<plat::Duration> out;
  out.reserve(pauses_.size());
  for (const Pause& p : pauses_) out.push_back(p.length);
  return out;
}

plat::Duration FakeClock::TotalPaused() {
  std::lock_guard lock(mu_);
  plat::Duration sum{0};
  for (const Pause& p : pauses_) sum += p.length;
  return sum;
}

void FakeClock::ClearPauses() {
  std::lock_guard lock(mu_);
  pauses_.clear();
}

int FakeClock::Waiters() {
  std::lock_guard lock(mu_);
  return waiters_;
}

bool FakeClock::WaitForWaiters(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The timeout passes in real time, not in this clock's.
  return cv_.wait_for(lock, timeout, [&] { return waiters_ >= n; });
}

// The minimum applies to waits and not to timers: at time 0 with waits until 1 and 5, a timer at 8
// and a minimum of 2, the result is 5. It is empty when nothing qualifies.
std::optional<plat::TimePoint> FakeClock::NextDeadline(plat::Duration shortest_wait) {
  std::lock_guard lock(mu_);
  std::optional<plat::TimePoint> next;
  auto consider = [&next](plat::TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& t : timers_) {
    if (t->armed) consider(t->due);
  }
  for (plat::TimePoint deadline : wait_deadlines_) {
    if (deadline - now_ >= shortest_wait) consider(deadline);
  }
  return next;
}

int FakeClock::StoppersWaiting() {
  std::lock_guard lock(mu_);
  return stoppers_waiting_;
}

int FakeClock::ArmedTimers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return t->armed; }));
}

bool FakeClock::WaitForArmedTimers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return t->armed; }) >=
           n;
  });
}

}  // namespace qm::test
