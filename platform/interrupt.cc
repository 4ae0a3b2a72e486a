#include "platform/interrupt.h"

#include <pthread.h>

#include <utility>

namespace qm::plat {

InterruptCanceler::InterruptCanceler(ContextPtr ctx) : ctx_(std::move(ctx)) {
  sigemptyset(&interrupt_);
  sigaddset(&interrupt_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt_, &previous_mask_);
  auto started = StartThread([this] { Receive(); });
  if (started) {
    thread_ = std::move(*started);
  } else {
    start_error_ = started.error();
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);  // nobody would receive it
  }
}

InterruptCanceler::~InterruptCanceler() {
  if (thread_.joinable()) EndReceiver();
}

void InterruptCanceler::Receive() {
  for (;;) {
    int sig = 0;
    if (sigwait(&interrupt_, &sig) != 0) continue;
    if (stopping_.load()) {
      // The signal just taken is the wake-up or an interrupt that beat it.
      // Once the wake-up is queued, take whatever is left, so that the
      // count tells the two apart.
      std::lock_guard<std::mutex> wake_sent(wake_mu_);
      taken_after_stop_ = 1 + TakePending();
      return;
    }
    if (!interrupted_.exchange(true)) ctx_->Cancel();
  }
}

bool InterruptCanceler::EndReceiver() {
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    stopping_.store(true);
    // A signal aimed at that thread: it stays pending for it alone and
    // cannot merge with an interrupt sent to the process.
    pthread_kill(thread_.native_handle(), SIGINT);
  }
  thread_.join();
  // Exactly one of the signals taken since stopping_ is the wake-up.
  const int taken = taken_after_stop_ + TakePending();
  return interrupted_.load() || taken > 1;
}

int InterruptCanceler::TakePending() const {
  int taken = 0;
  sigset_t pending;
  int sig = 0;
  while (sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1 &&
         sigwait(&interrupt_, &sig) == 0) {
    ++taken;
  }
  return taken;
}

void InterruptCanceler::Stop() {
  if (!thread_.joinable()) return;
  if (!EndReceiver()) pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace qm::plat
