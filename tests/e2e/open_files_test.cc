// The command raises a low soft limit of open files at start-up (a program
// that a Mac app starts gets 256); the limit is read from /proc while the
// run is held in its download.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The soft and hard "Max open files" of process `pid`, as /proc shows them.
std::string OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  std::smatch m;
  const std::regex row("^Max open files +([0-9]+|unlimited) +([0-9]+|unlimited) .*");
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, row)) return m[1].str() + " " + m[2].str();
  }
  return "not found";
}

class OpenFiles : public EndToEnd {
 protected:
  void SetUp() override { ServeSmallGame(); }
};

TEST_F(OpenFiles, ALowSoftLimitIsRaisedToTheHardOne) {
  server().Always(ObjectURLPathOfBytes(game_.ContentOf("config/user.cfg")), Fault::StallAfter(10));
  ChildProcessOptions options;
  options.setup = [] {
    const rlimit low{64, 4096};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ChildSetupFailed("setrlimit");
  };
  ChildProcess run(CliPath(), Args({"-parallel", "1"}), options);
  ASSERT_TRUE(server().WaitStalled(1, 60s)) << "the run never reached the stalled file";
  EXPECT_EQ(OpenFileLimits(run.pid()), "4096 4096");
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait().status, 1);
}

}  // namespace
}  // namespace qm::test
