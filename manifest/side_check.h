// A piece of work run beside the caller's own, for the readers and the
// validation of large manifests.
#ifndef QM_MANIFEST_SIDE_CHECK_H_
#define QM_MANIFEST_SIDE_CHECK_H_

#include <functional>
#include <optional>
#include <utility>

#include "manifest/decode.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace qm::manifest {

// Runs a check on a thread of its own while the caller goes on; when no
// thread can be started, Wait() runs it on the caller's thread instead.
// The thread is always joined, also when the caller leaves by an exception.
class SideCheck {
 public:
  explicit SideCheck(std::function<plat::Status()> check) : check_(std::move(check)) {
    if (auto started = plat::StartThread([this] { result_ = Run(); })) {
      thread_ = std::move(*started);
    }
  }
  SideCheck(const SideCheck&) = delete;
  SideCheck& operator=(const SideCheck&) = delete;
  ~SideCheck() { thread_.join(); }

  plat::Status Wait() {
    thread_.join();
    if (!result_) result_ = Run();
    return *result_;
  }

 private:
  plat::Status Run() { return plat::CatchOutOfMemory(check_); }

  std::function<plat::Status()> check_;
  std::optional<plat::Status> result_;  // written by the thread before it ends
  plat::Thread thread_;
};

}  // namespace qm::manifest

#endif  // QM_MANIFEST_SIDE_CHECK_H_
