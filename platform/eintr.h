// The retry of a system call that a signal interrupted, for platform/'s own
// files. Not for use outside platform/.
#ifndef QM_PLATFORM_EINTR_H_
#define QM_PLATFORM_EINTR_H_

#include <cerrno>

namespace qm::plat {

// Runs `call` until it stops failing with EINTR; returns its last result,
// with errno as the call left it.
template <class F>
auto RetryEintr(F call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace qm::plat

#endif  // QM_PLATFORM_EINTR_H_
