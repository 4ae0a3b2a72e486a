/*
 * Hands a file's mapped bytes to a callback slice by slice and turns a fault on those pages into
 * an ordinary result. Visit has cover place the window over the range, then publishes a guard
 * through tGuard. When touching a page raises a signal, onFault finds the address inside that
 * guard and jumps back into Visit. An object holds one window, so two threads must not call Visit
 * on it at once.
 */
#include "platform/mapped_file.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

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
  // SA_SIGINFO tells which of the two handler fields holds the earlier handler.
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

MappedFile::MappedFile(const File& file, int64_t size) : fd_(file.fd()) {
  if (size <= 0) return;
  // Set before cover, which limits the window to size_; going back to 0 on failure makes Mapped()
  // false.
  size_ = size;
  if (!cover(0, std::min(size, kWindow))) size_ = 0;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  if (base_ != nullptr) munmap(const_cast<std::byte*>(base_), static_cast<size_t>(length_));
  base_ = nullptr;
  length_ = 0;
}

bool MappedFile::cover(int64_t offset, int64_t size) {
  if (base_ != nullptr && offset >= start_ && offset + size <= start_ + length_) return true;
  unmap();
  static const int64_t page = sysconf(_SC_PAGESIZE);
  // mmap needs a page-aligned offset: with 4096-byte pages, offset 10000 gives start 8192, and
  // Visit adds back the 1808 bytes. A range reaching past kWindow widens the window, and size_
  // cuts it at the end.
  const int64_t start = offset / page * page;
  const int64_t length = std::min(std::max(kWindow, offset + size - start), size_ - start);
  void* p = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd_, start);
  if (p == MAP_FAILED) return false;
  (void)madvise(p, static_cast<size_t>(length), MADV_SEQUENTIAL);
  installFaultHandler();
  base_ = static_cast<const std::byte*>(p);
  start_ = start;
  length_ = length;
  return true;
}

MappedFile::Visited MappedFile::Visit(int64_t offset, int64_t size, size_t slice, VisitFn visit,
                                      void* arg) {
  Visited out;
  if (!cover(offset, size)) {
    out.faulted = true;
    return out;
  }
  const std::byte* first = base_ + (offset - start_);
  faultGuard guard;
  guard.lo = base_;
  guard.hi = base_ + length_;
  volatile int64_t done = 0;  // survives the jump back from a fault
  // The 1 saves the signal mask, which the jump out of onFault restores; otherwise the signal
  // would stay blocked and the next fault would kill the process.
  if (sigsetjmp(guard.env, 1) == 0) {
    tGuard = &guard;
    while (done < size) {
      const size_t n =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(slice), size - done));
      visit(arg, std::span(first + done, n));
      // Counted after visit returns: with size 100 and slice 40, a fault in the second slice
      // leaves 40.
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
