/*
 * Gives each stage a URL where a request gets stuck, and a way to tell that it is stuck. The
 * blackhole listener serves connecting; the other two stages share one fault server and differ
 * only by path. Both faults are set in the constructor, so URL just picks an address.
 */
#include "tests/support/cancel_stages.h"

#include <chrono>
#include <thread>

namespace qm::test {
namespace {

constexpr const char* kHeldPath = "/held";

}  // namespace

const char* StageName(CancelStage stage) {
  switch (stage) {
    case CancelStage::kConnecting:
      return "connecting";
    case CancelStage::kAwaitingHeaders:
      return "awaiting headers";
    case CancelStage::kReadingBody:
      return "reading the body";
  }
  return "?";
}

CancelStageServers::CancelStageServers(const std::string& path, const std::string& body,
                                       int64_t stall_after)
    : path_(path) {
  server_.AddFile(path, body);
  // The held path and `path` must differ, since each carries its own fault on the same server.
  server_.Always(kHeldPath, Fault::HoldHeaders());
  server_.Always(path, Fault::StallAfter(stall_after));
}

std::string CancelStageServers::URL(CancelStage stage) const {
  switch (stage) {
    case CancelStage::kConnecting:
      return blackhole_.URL("http", path_);
    case CancelStage::kAwaitingHeaders:
      return server_.URL(kHeldPath);
    case CancelStage::kReadingBody:
      return server_.URL(path_);
  }
  return "";
}

::testing::AssertionResult CancelStageServers::WaitHeld(CancelStage stage) const {
  if (stage == CancelStage::kConnecting) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ::testing::AssertionSuccess();
  }
  // Passes a count of one and a 5 s limit, not the stage.
  if (server_.WaitStalled(1, std::chrono::milliseconds(5000))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no request held at " << StageName(stage);
}

}  // namespace qm::test
