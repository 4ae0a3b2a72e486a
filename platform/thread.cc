#include "platform/thread.h"

namespace qm::plat {

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    t_ = std::move(other.t_);
  }
  return *this;
}

void Thread::join() {
  if (t_.joinable()) t_.join();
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
