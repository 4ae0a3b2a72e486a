#include "platform/hand_off.h"

#include <new>
#include <utility>

#include "platform/out_of_memory.h"

namespace qm::plat {
namespace {

// Some 10 to 20 microseconds of watching an atomic counter.
constexpr int kWatchRounds = 16384;

}  // namespace

bool HandOff::Offer(size_t item, const Context* until) {
  if (until != nullptr && until->Done()) return false;
  bool ended = false;
  Context::CallbackId id = 0;
  if (until != nullptr) {
    try {
      // Registered without holding mu_: OnDone may run the callback at once.
      id = until->OnDone([this, &ended] {
        std::lock_guard lock(mu_);
        ended = true;
        Changed();
        feeder_.notify_one();
      });
    } catch (const std::bad_alloc&) {
      Fail(ErrOutOfMemory);
      return false;
    }
  }
  bool taken;
  {
    std::unique_lock lock(mu_);
    offered_ = item;
    Changed();
    // One free worker is enough: waking them all for one item would have
    // every other one go back to sleep, per item.
    takers_.notify_one();
    WaitUntil(lock, feeder_, [&] { return !offered_ || err_ || ended; });
    taken = !offered_;
    offered_.reset();
  }
  // When this returns the callback is not running and will not run, so
  // `ended` may go out of scope.
  if (until != nullptr) until->RemoveOnDone(id);
  return taken;
}

std::optional<size_t> HandOff::Take() {
  std::unique_lock lock(mu_);
  WaitUntil(lock, takers_, [&] { return offered_ || closed_; });
  if (!offered_) return std::nullopt;
  size_t item = *offered_;
  offered_.reset();
  Changed();
  // Woken once the lock is free, so that the feeder does not wake only to
  // wait for it. The hand-off outlives this call: its owner joins every
  // worker before it ends.
  lock.unlock();
  feeder_.notify_one();
  return item;
}

void HandOff::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    Changed();
  }
  takers_.notify_all();
}

void HandOff::Fail(Error err) {
  if (!err || failed_.exchange(true)) return;  // a later error: dropped at once
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    Changed();
  }
  // Only an offer waits for an error; workers wait for items or the close.
  feeder_.notify_one();
}

Error HandOff::FirstError() const {
  std::lock_guard lock(mu_);
  return err_;
}

void HandOff::Changed() { version_.fetch_add(1, std::memory_order_release); }

bool HandOff::Watch(uint32_t seen) const {
  for (int n = 0; n < kWatchRounds; ++n) {
    if (version_.load(std::memory_order_acquire) != seen) return true;
  }
  return false;
}

template <class Ready>
void HandOff::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        Ready ready) {
  while (!ready()) {
    const uint32_t seen = version_.load(std::memory_order_relaxed);
    if (watch_) {
      lock.unlock();
      const bool moved = Watch(seen);
      lock.lock();
      if (moved) continue;
    }
    cv.wait(lock, [&] { return version_.load(std::memory_order_relaxed) != seen; });
  }
}

}  // namespace qm::plat
