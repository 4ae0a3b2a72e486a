// An unbuffered hand-off of work from one feeder to a group of workers,
// with a one-place slot for the first error.
//
// The feeder offers one item (an index into its own list of work) at a
// time; an offer lasts until a worker takes the item, until an error is in
// the slot, or until a given context ends, whichever comes first. Nothing
// is queued: an item is taken only by a worker that is free, and once
// feeding stops no backlog remains. Workers take items until the feeder
// closes the hand-off, and report failures into the slot: the first error
// is kept, later ones are dropped, and reporting never waits for the feeder
// or for another worker.
//
//   plat::HandOff work;
//   worker:  while (auto i = work.Take()) { if (!run(*i)) work.Fail(err); }
//   feeder:  for (i ...) if (!work.Offer(i, ctx.get())) break;
//            work.Close(); join the workers; then read work.FirstError().
//
// One thread feeds; any number take and fail. Nothing here throws.
#ifndef QM_PLATFORM_HAND_OFF_H_
#define QM_PLATFORM_HAND_OFF_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/context.h"
#include "platform/error.h"

namespace qm::plat {

class HandOff {
 public:
  // How a side that must wait for the other one waits. kWatchFirst watches
  // for a change for some microseconds before it sleeps: it pays where a
  // unit of work is often shorter than waking a sleeping thread (tens of
  // microseconds), at the price of that much spinning per wait.
  enum class Waiting { kSleep, kWatchFirst };

  explicit HandOff(Waiting waiting = Waiting::kSleep) : watch_(waiting == Waiting::kWatchFirst) {}
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Offers `item` and waits until a worker took it (true). False, with the
  // offer withdrawn, when an error is in the slot or `until` (when given)
  // has ended, before or during the wait. Never called after Close.
  bool Offer(size_t item, const Context* until = nullptr);

  // Waits for the next item. Nothing once the hand-off is closed.
  std::optional<size_t> Take();

  // Ends the feeding: workers waiting in Take, and later calls of Take,
  // get nothing.
  void Close();

  // Keeps `err` (unless null) when the slot is empty and drops it otherwise. An offer
  // that is waiting is withdrawn. Never waits for the feeder or a worker.
  void Fail(Error err);

  // The first error reported, or null. Reliable once every worker that may
  // report has been joined (or from the feeder after an Offer failed).
  Error FirstError() const;

 private:
  // Under mu_: records a change of state for the sides that watch. Waking
  // a sleeping side is the caller's part, and only the side that the change
  // concerns is woken: an offer wakes one worker, a take wakes the feeder.
  void Changed();
  // Under mu_ (released while watching and sleeping on `cv`): waits until
  // `ready`.
  template <class Ready>
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready);
  // True when version_ moved away from `seen` while watching.
  bool Watch(uint32_t seen) const;

  const bool watch_;
  mutable std::mutex mu_;
  std::condition_variable takers_;    // workers waiting in Take
  std::condition_variable feeder_;    // the feeder waiting in Offer
  std::atomic<uint32_t> version_{0};  // bumped under mu_ with every change of state
  std::optional<size_t> offered_;
  bool closed_ = false;
  std::atomic<bool> failed_{false};  // a first error was claimed
  Error err_;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HAND_OFF_H_
