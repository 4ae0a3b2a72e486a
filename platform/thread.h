// Threads that the program starts, and the one way to start them.
//
// The system may refuse a thread (a limit on processes, no room for its
// stack); StartThread reports that as an error value instead of throwing,
// so that the run ends with the failure line like any other error.
//
// A Thread joins in its destructor, so a thread can never be left running
// (or terminate the process) when its owner goes away on an early return.
#ifndef QM_PLATFORM_THREAD_H_
#define QM_PLATFORM_THREAD_H_

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/out_of_memory.h"

namespace qm::plat {

// std::thread's own names, with a joining destructor and a join that is
// safe to repeat.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::thread t) : t_(std::move(t)) {}
  Thread(Thread&&) = default;
  // Joins the thread held before taking the other one.
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { join(); }

  bool joinable() const { return t_.joinable(); }
  // Waits for the thread to end. Does nothing for an empty Thread, or one
  // already joined.
  void join();
  std::thread::native_handle_type native_handle() { return t_.native_handle(); }

 private:
  std::thread t_;
};

// The number of cores this process may run on (at least one): on Linux
// those its CPU affinity allows (a process started under taskset or in a
// container gets fewer than the machine has), elsewhere the machine's.
unsigned UsableCores();

// "não foi possível iniciar uma thread: <the system's reason>", with the
// system's error number as the cause. ErrOutOfMemory if making the text
// itself fails.
Error ThreadStartError(int code);

// Starts `fn` on a new thread. A thread the system refuses comes back as
// ThreadStartError; a failed allocation for it as ErrOutOfMemory. `fn` must
// not let an exception escape: on the thread, nothing would catch it.
template <class F>
Expected<Thread> StartThread(F&& fn) {
  try {
    return Thread(std::thread(std::forward<F>(fn)));
  } catch (const std::system_error& e) {
    return Fail(ThreadStartError(e.code().value()));
  } catch (const std::bad_alloc&) {
    return Fail(ErrOutOfMemory);
  }
}

}  // namespace qm::plat

#endif  // QM_PLATFORM_THREAD_H_
