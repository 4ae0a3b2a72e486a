#include "cmd/qminstall-cli/signals.h"

#include <pthread.h>
#include <time.h>

#include <utility>

namespace qm::cli {

InterruptCanceler::InterruptCanceler(plat::ContextPtr ctx) : ctx_(std::move(ctx)) {
  sigemptyset(&interrupt_);
  sigaddset(&interrupt_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt_, &previous_mask_);
  auto started = plat::StartThread([this] { Receive(); });
  if (started) {
    thread_ = std::move(*started);
  } else {
    start_error_ = started.error();
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);  // nobody would receive it
  }
}

InterruptCanceler::~InterruptCanceler() { Stop(); }

void InterruptCanceler::Receive() {
  bool cancelled = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&interrupt_, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (!cancelled) {
      cancelled = true;
      ctx_->Cancel();
    }
  }
}

void InterruptCanceler::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wakes the receiving thread; it sees stopping_ and ends.
  pthread_kill(thread_.native_handle(), SIGINT);
  thread_.join();
  // Interrupts that arrived while the thread was ending count as absorbed.
  timespec no_wait{0, 0};
  while (sigtimedwait(&interrupt_, nullptr, &no_wait) == SIGINT) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace qm::cli
