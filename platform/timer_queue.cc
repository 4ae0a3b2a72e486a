#include "platform/timer_queue.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/thread.h"

namespace qm::plat {

struct TimerQueue::Impl {
  struct Timer {
    // Shared with a run in progress, which may outlive the entry (a
    // callback may remove its own timer), without copying the function.
    std::shared_ptr<const std::function<void()>> fn;
    bool pending = false;
    TimePoint when;
  };

  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable finished;  // signalled after a callback has run
  std::unordered_map<Id, Timer> timers;
  std::multimap<TimePoint, Id> schedule;
  Id next_id = 1;
  Id running = 0;
  std::thread::id runner;
  Thread thread;  // never joined: the queue lives as long as the process
  std::atomic<bool> started{false};

  void Unschedule(Id id, Timer& t) {
    if (!t.pending) return;
    auto [lo, hi] = schedule.equal_range(t.when);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == id) {
        schedule.erase(it);
        break;
      }
    }
    t.pending = false;
  }

  void Schedule(Id id, Timer& t, TimePoint when) {
    bool earliest = schedule.empty() || when < schedule.begin()->first;
    t.when = when;
    t.pending = true;
    schedule.emplace(when, id);
    if (earliest) wake.notify_one();
  }

  // Waits until a running callback of `id` has finished, unless the caller
  // is that callback.
  void AwaitNotRunning(std::unique_lock<std::mutex>& lock, Id id) {
    if (std::this_thread::get_id() == runner) return;
    finished.wait(lock, [&] { return running != id; });
  }

  void Run() {
    std::unique_lock lock(mu);
    runner = std::this_thread::get_id();
    for (;;) {
      if (schedule.empty()) {
        wake.wait(lock);
        continue;
      }
      auto first = schedule.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // A copy: the entry may be erased while we wait.
        const TimePoint until = first->first;
        wake.wait_until(lock, until);
        continue;
      }
      Id id = first->second;
      schedule.erase(first);
      auto it = timers.find(id);
      if (it == timers.end()) continue;
      it->second.pending = false;
      std::shared_ptr<const std::function<void()>> fn = it->second.fn;
      running = id;
      lock.unlock();
      (*fn)();
      lock.lock();
      running = 0;
      finished.notify_all();
    }
  }
};

TimerQueue::TimerQueue() : impl_(new Impl) { (void)Start(); }

TimerQueue& TimerQueue::Get() {
  // Never destroyed: the thread may outlive static destruction.
  static TimerQueue* queue = new TimerQueue;
  return *queue;
}

Status TimerQueue::Start() {
  if (impl_->started.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->thread.joinable()) return {};
  auto started = StartThread([impl = impl_] { impl->Run(); });
  if (!started) return Fail(started.error());
  impl_->thread = std::move(*started);
  impl_->started.store(true, std::memory_order_release);
  return {};
}

TimerQueue::Id TimerQueue::Add(TimePoint when, std::function<void()> fn) {
  (void)Start();  // a thread refused before may start now
  std::lock_guard lock(impl_->mu);
  Id id = impl_->next_id++;
  auto& t = impl_->timers[id];
  t.fn = std::make_shared<const std::function<void()>>(std::move(fn));
  impl_->Schedule(id, t, when);
  return id;
}

void TimerQueue::Reset(Id id, TimePoint when) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  impl_->Unschedule(id, it->second);
  impl_->Schedule(id, it->second, when);
}

void TimerQueue::Cancel(Id id) {
  std::unique_lock lock(impl_->mu);
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  impl_->Unschedule(id, it->second);
  impl_->AwaitNotRunning(lock, id);
}

void TimerQueue::Remove(Id id) {
  std::unique_lock lock(impl_->mu);
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  impl_->Unschedule(id, it->second);
  impl_->AwaitNotRunning(lock, id);
  impl_->timers.erase(id);
}

}  // namespace qm::plat
