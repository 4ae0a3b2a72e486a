// A failed allocation as an error value.
//
// The program does not let std::bad_alloc end it: the places that bound a
// unit of work (a worker's task, a module's entry, the run sequence) turn
// it into ErrOutOfMemory, which then travels like any other error and ends
// the run with the failure line.
#ifndef QM_PLATFORM_OUT_OF_MEMORY_H_
#define QM_PLATFORM_OUT_OF_MEMORY_H_

#include <new>

#include "platform/error.h"

namespace qm::plat {

// The operating system's ENOMEM ("cannot allocate memory"). Made before
// main runs, so that reporting a failed allocation allocates nothing; it
// is an Errno, so FirstErrnoIs(err, ENOMEM) holds for it too.
extern const Error ErrOutOfMemory;

// Calls `fn`, which returns an Expected or a Status; a std::bad_alloc that
// escapes it comes back as ErrOutOfMemory instead.
template <class F>
auto CatchOutOfMemory(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return Fail(ErrOutOfMemory);
  }
}

// Calls `fn`; a std::bad_alloc that escapes it is dropped. For work that
// may be skipped, such as one progress report among many.
template <class F>
void SkipOnOutOfMemory(F&& fn) noexcept {
  try {
    fn();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace qm::plat

#endif  // QM_PLATFORM_OUT_OF_MEMORY_H_
