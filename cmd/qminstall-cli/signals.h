// The interrupt (SIGINT) turned into the cancellation of a context.
//
// From construction until Stop(), SIGINT is blocked in the calling thread
// (and so in every thread created after it) and received by a thread of
// its own through sigwait: the first interrupt cancels the context, later
// ones are absorbed. Nothing runs in a signal handler. Stop() ends that
// thread, discards interrupts still pending and restores the calling
// thread's signal mask, so SIGINT has its default effect again.
//
// Construct it before the run creates any other thread: a thread started
// earlier does not block SIGINT, and an interrupt delivered to it would
// still end the process.
#ifndef QM_CMD_QMINSTALL_CLI_SIGNALS_H_
#define QM_CMD_QMINSTALL_CLI_SIGNALS_H_

#include <signal.h>

#include <atomic>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace qm::cli {

class InterruptCanceler {
 public:
  explicit InterruptCanceler(plat::ContextPtr ctx);
  ~InterruptCanceler();  // Stop()
  InterruptCanceler(const InterruptCanceler&) = delete;
  InterruptCanceler& operator=(const InterruptCanceler&) = delete;

  // Must be called on the thread that constructed it. Idempotent.
  void Stop();

  // Why the receiving thread could not start (SIGINT then keeps its
  // default effect), or null.
  plat::Error StartError() const { return start_error_; }

 private:
  void Receive();

  plat::ContextPtr ctx_;
  sigset_t interrupt_;
  sigset_t previous_mask_;
  std::atomic<bool> stopping_{false};
  plat::Thread thread_;
  plat::Error start_error_;
};

}  // namespace qm::cli

#endif  // QM_CMD_QMINSTALL_CLI_SIGNALS_H_
