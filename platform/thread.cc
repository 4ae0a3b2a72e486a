/*
 * Joins owned threads, counts the cores the process may use and words the error for a refused
 * thread.
 */
#include "platform/thread.h"

#include <algorithm>

#if defined(__linux__)
#include <sched.h>
#endif

namespace qm::plat {

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would call std::terminate.
    join();
    t_ = std::move(other.t_);
  }
  return *this;
}

void Thread::join() {
  if (t_.joinable()) t_.join();
}

unsigned UsableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

Error ThreadStartError(int code) {
  try {
    Error cause = ErrnoError(code);
    return WrapError("não foi possível iniciar uma thread: " + cause->Message(), cause);
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory;
  }
}

}  // namespace qm::plat
