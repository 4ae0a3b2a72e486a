// The interrupt (SIGINT) turned into the cancellation of a context.
//
// From construction on, SIGINT is blocked in the calling thread (and so in
// every thread created after it) and received by a thread of its own
// through sigwait: the first interrupt cancels the context, later ones are
// absorbed. Nothing runs in a signal handler.
//
// Once an interrupt has come, no later one may end the process, whenever it
// arrives: while the run unwinds, while the process exits, or after Stop().
// So only Stop() ever restores the calling thread's mask, and only when no
// interrupt came; the destructor, which ends a run on its failure paths,
// leaves SIGINT blocked for the rest of the process's life.
//
// Construct it before the run creates any other thread: a thread started
// earlier does not block SIGINT, and an interrupt delivered to it would
// still end the process.
#ifndef QM_PLATFORM_INTERRUPT_H_
#define QM_PLATFORM_INTERRUPT_H_

#include <signal.h>

#include <atomic>
#include <mutex>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace qm::plat {

class InterruptCanceler {
 public:
  explicit InterruptCanceler(ContextPtr ctx);
  // Ends the receiving thread; SIGINT stays blocked in the calling thread
  // and pending interrupts stay undelivered until the process ends.
  ~InterruptCanceler();
  InterruptCanceler(const InterruptCanceler&) = delete;
  InterruptCanceler& operator=(const InterruptCanceler&) = delete;

  // Ends the receiving thread and discards pending interrupts. When no
  // interrupt came, restores the calling thread's signal mask, so SIGINT
  // has its previous (normally default) effect again; when one came, SIGINT
  // stays blocked and later interrupts are absorbed until the process ends.
  // Must be called on the thread that constructed it. Idempotent.
  void Stop();

  // Why the receiving thread could not start (SIGINT then keeps its
  // default effect), or null.
  Error StartError() const { return start_error_; }

 private:
  void Receive();
  // Stops and joins the receiving thread and takes every pending SIGINT.
  // Returns true when an interrupt (other than the thread's own wake-up)
  // came at any time since construction.
  bool EndReceiver();
  // Takes SIGINTs pending for the calling thread or the process until none
  // is left; returns how many it took.
  int TakePending() const;

  ContextPtr ctx_;
  sigset_t interrupt_;
  sigset_t previous_mask_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> interrupted_{false};
  // Held by EndReceiver from setting stopping_ until the wake-up is sent,
  // so the thread that sees stopping_ can wait until that signal is queued.
  std::mutex wake_mu_;
  // Signals the receiving thread took after it saw stopping_, the wake-up
  // included; read after the join.
  int taken_after_stop_ = 0;
  Thread thread_;
  Error start_error_;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_INTERRUPT_H_
