// Servers on 127.0.0.1 that hold a request at each stage where a caller may
// cancel it, for tests that cancellation ends a request promptly wherever it
// is: connecting (a listener whose accept queue is full), awaiting headers
// (a path whose response headers are held) and reading the body (a file
// whose body stalls part-way).
#ifndef QM_TESTS_SUPPORT_CANCEL_STAGES_H_
#define QM_TESTS_SUPPORT_CANCEL_STAGES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/fault_server.h"
#include "tests/support/served_dir.h"
#include "tests/support/silent_listener.h"

namespace qm::test {

enum class CancelStage { kConnecting, kAwaitingHeaders, kReadingBody };

inline constexpr CancelStage kCancelStages[] = {
    CancelStage::kConnecting, CancelStage::kAwaitingHeaders, CancelStage::kReadingBody};

// "connecting", "awaiting headers", "reading the body".
const char* StageName(CancelStage stage);

class CancelStageServers {
 public:
  // The body stage serves `body` at `path` and stalls after `stall_after`
  // bytes of it.
  CancelStageServers(const std::string& path, const std::string& body, int64_t stall_after);

  // Whether connecting really hangs (see SilentListener::ConnectsHang).
  bool ConnectsHang() const { return blackhole_.ConnectsHang(); }
  // Where a request is held at `stage`.
  std::string URL(CancelStage stage) const;
  // Waits until a request to URL(stage) is held there. Connecting cannot be
  // seen from the server: a short pause lets the request start.
  ::testing::AssertionResult WaitHeld(CancelStage stage) const;
  // Lets the held requests go on, before the next stage.
  void Release() { server_.ReleaseStalls(); }

 private:
  std::string path_;
  SilentListener blackhole_{SilentListener::Mode::kBlackhole};
  ServedDir dir_;
  FaultServer server_{dir_.path()};
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_CANCEL_STAGES_H_
