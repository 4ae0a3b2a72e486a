// Cancellation contexts: a tree of "this work should stop" signals.
//
// A context ends once, with an error: ErrCanceled when Cancel is called (or a
// chosen cause), ErrDeadlineExceeded when its deadline passes, or its
// parent's error when the parent ends first. Long work checks Done() between
// steps; blocking work registers an OnDone callback that wakes it.
//
// Deadlines are timers of the current Clock (platform/clock.h), so a test
// clock moves them too; the clock in use when a deadline is set must outlive
// the context. WaitUntil's deadline is real monotonic time.
#ifndef QM_PLATFORM_CONTEXT_H_
#define QM_PLATFORM_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace qm::plat {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// "context canceled": the error of a context ended by Cancel().
extern const Error ErrCanceled;
// "context deadline exceeded": the error of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;

class Context;
class Timer;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using CallbackId = std::uint64_t;

  // A context that never ends.
  static ContextPtr Background();
  // A child that ends when `parent` ends or when Cancel is called on it.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends with ErrDeadlineExceeded once `timeout` has
  // passed on the current clock.
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and all its children with `cause` (ErrCanceled by
  // default). Only the first ending counts; later calls do nothing.
  void Cancel(Error cause = ErrCanceled);

  bool Done() const;
  // The error the context ended with, or null while it is live.
  Error Err() const;

  // Runs `fn` once when the context ends: at once, on the calling thread, if
  // it already has; otherwise on the thread that ends it. `fn` must be quick
  // and must not call back into this context.
  // Watching a context does not change it, so this works on a const one.
  CallbackId OnDone(std::function<void()> fn) const;
  // Unregisters a callback. When this returns, the callback is not running
  // and will not run.
  void RemoveOnDone(CallbackId id) const;

  // Blocks until the context ends or `deadline` (real monotonic time) passes.
  // Returns true when the context has ended.
  bool WaitUntil(TimePoint deadline) const;
  void Wait() const;

 private:
  Context() = default;
  void Attach(const ContextPtr& parent);
  void DetachFromParent();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  // Callbacks not yet started; Cancel takes each out as it starts it.
  mutable std::map<CallbackId, std::function<void()>> callbacks_;
  mutable CallbackId next_id_ = 1;
  // The callback that Cancel is running right now (0: none), and the thread
  // that runs the callbacks; both under mu_.
  CallbackId running_ = 0;
  std::thread::id runner_;
  mutable std::condition_variable callback_ended_;

  std::weak_ptr<Context> parent_;
  CallbackId parent_callback_ = 0;
  std::unique_ptr<Timer> deadline_;  // on the clock current at creation
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_CONTEXT_H_
