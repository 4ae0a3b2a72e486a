// Hands the indexes 0 to n-1 out to a group of workers, in increasing
// order and each one once, with a one-place slot for the first error.
//
// Nothing waits: a worker that is free takes the next index at once, so
// there is no feeder to wake and no worker to wake per item. Dealing ends
// for good when every index is out, when an error is in the slot, or when
// a given context has ended: a worker that asks afterwards gets nothing,
// so once dealing stops no backlog remains. Reporting keeps the first
// error and drops later ones, and never waits for another worker.
//
//   plat::Dealer deal(n, ctx.get());
//   worker:  while (auto i = deal.Next()) { if (!run(*i)) deal.Fail(err); }
//   owner:   auto workers = deal.StartWorkers(k, worker);
//            join the workers; then read deal.FirstError().
//
// Any number of threads deal and fail. Nothing here throws.
#ifndef QM_PLATFORM_DEALER_H_
#define QM_PLATFORM_DEALER_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace qm::plat {

class Dealer {
 public:
  // Deals `count` indexes; `until`, when given, must outlive the dealer.
  explicit Dealer(size_t count, const Context* until = nullptr) : count_(count), until_(until) {}
  Dealer(const Dealer&) = delete;
  Dealer& operator=(const Dealer&) = delete;

  // The lowest index not dealt yet; nothing once every index is out, an
  // error is in the slot or `until` has ended. Never waits for a worker.
  std::optional<size_t> Next();

  // Keeps `err` when the slot is empty and drops it otherwise; in both
  // cases no index is dealt any more. A null `err` changes nothing.
  void Fail(Error err);

  // The first error reported, or null. Reliable once every worker that may
  // report has been joined.
  Error FirstError() const;

  // Starts `count` threads that each run `work`, and returns them. A thread
  // the system refuses (or no memory for one) is reported through Fail and
  // no further thread is started: the workers already running find nothing
  // left to take and end, so a refused thread fails the work like a failed
  // item. The caller joins what is returned.
  std::vector<Thread> StartWorkers(size_t count, const std::function<void()>& work);

 private:
  const size_t count_;
  const Context* const until_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};  // a first error was claimed
  mutable std::mutex mu_;            // guards err_
  Error err_;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_DEALER_H_
