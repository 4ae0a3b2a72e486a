#include "platform/mapped_file.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <mutex>

namespace qm::plat {
namespace {

// The mapping range that the current thread is visiting, and where to go
// back to when a page of it cannot be read.
struct faultGuard {
  sigjmp_buf env;
  const std::byte* lo = nullptr;
  const std::byte* hi = nullptr;
};
thread_local faultGuard* tGuard = nullptr;

struct sigaction gPrevBus;
struct sigaction gPrevSegv;

void passOn(int sig, siginfo_t* info, void* uctx) {
  const struct sigaction& prev = sig == SIGBUS ? gPrevBus : gPrevSegv;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, uctx);
  } else if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler != SIG_DFL &&
             prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  } else {
    // The default action: restored, it takes effect when the faulting
    // instruction runs again on return.
    sigaction(sig, &prev, nullptr);
  }
}

void onFault(int sig, siginfo_t* info, void* uctx) {
  faultGuard* g = tGuard;
  const auto* at = static_cast<const std::byte*>(info->si_addr);
  if (g != nullptr && at >= g->lo && at < g->hi) {
    tGuard = nullptr;
    siglongjmp(g->env, 1);
  }
  passOn(sig, info, uctx);
}

void installFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_sigaction = onFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &gPrevBus);
    sigaction(SIGSEGV, &sa, &gPrevSegv);
  });
}

}  // namespace

MappedFile::MappedFile(int fd, int64_t size) {
  if (size <= 0) return;
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return;
  (void)madvise(p, static_cast<size_t>(size), MADV_SEQUENTIAL);
  installFaultHandler();
  base_ = static_cast<const std::byte*>(p);
  size_ = size;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) munmap(const_cast<std::byte*>(base_), static_cast<size_t>(size_));
}

MappedFile::Visited MappedFile::Visit(int64_t offset, int64_t size, size_t slice, VisitFn visit,
                                      void* arg) const {
  faultGuard guard;
  guard.lo = base_;
  guard.hi = base_ + size_;
  volatile int64_t done = 0;  // survives the jump back from a fault
  Visited out;
  if (sigsetjmp(guard.env, 1) == 0) {
    tGuard = &guard;
    while (done < size) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(slice), size - done));
      visit(arg, std::span(base_ + offset + done, n));
      done = done + static_cast<int64_t>(n);
    }
    tGuard = nullptr;
  } else {
    out.faulted = true;
  }
  out.bytes = done;
  return out;
}

}  // namespace qm::plat
