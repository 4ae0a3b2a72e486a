// Runs the command's whole sequence (qm::cli::Run: arguments, manifest,
// install, the lines it prints, the exit status) inside the test process,
// on a thread of its own, with the process's clock replaced by a test clock
// that moves by itself whenever every thread waits (see
// tests/support/quiet_clock.h). A case that waits out a 30 s stall, a
// minute of back-off or a manifest deadline so takes seconds, and still sees
// what a run in real time sees: the same lines, requests, status and folder.
//
//   CliResult r = RunCliOnTestClock(Args({"-parallel", "1"}));
//   CliOnTestClock run(Args(), {}, /*held=*/true);  // time stands still
//   ... break the way out ...
//   run.driver().Release();
//   CliResult r = run.Wait();
//
// Of CliOptions, `env` applies while the run lasts (as for a child, the
// proxy variables are left out unless it names them), and `trust_bundle`
// to the run's thread and the threads it starts (a mount namespace of
// their own, see UseTrustBundle). What needs a process of its own (signals,
// limits, another user, the unsanitized build) stays with Cli and RunCli.
// One run at a time.
#ifndef QM_TESTS_SUPPORT_E2E_CLI_ON_TEST_CLOCK_H_
#define QM_TESTS_SUPPORT_E2E_CLI_ON_TEST_CLOCK_H_

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e/cli.h"
#include "tests/support/fake_clock.h"
#include "tests/support/quiet_clock.h"

namespace qm::test {

class CliOnTestClock {
 public:
  // Starts the run. With `held` the test clock stands still until
  // driver().Release().
  explicit CliOnTestClock(const std::vector<std::string>& args, CliOptions options = {},
                          bool held = false);
  // Waits for the end of the run.
  ~CliOnTestClock();
  CliOnTestClock(const CliOnTestClock&) = delete;
  CliOnTestClock& operator=(const CliOnTestClock&) = delete;

  // Waits for the end and returns what the run did (signal always 0). A run
  // that has not ended after `timeout` of real time cannot be stopped from
  // outside: the test binary then aborts with what it wrote so far.
  CliResult Wait(std::chrono::milliseconds timeout = std::chrono::minutes(3));

  FakeClock& clock() { return clock_; }
  QuietClockDriver& driver() { return driver_; }

 private:
  // Sets the run's environment; Restore puts back the test's own.
  void SetEnvironment(const std::vector<std::string>& env);
  void RestoreEnvironment();
  std::string WrittenTo(int fd) const;

  int out_ = -1;
  int err_ = -1;
  std::map<std::string, std::optional<std::string>> saved_env_;
  FakeClock clock_;
  ScopedClock installed_;
  QuietClockDriver driver_;
  std::future<int> status_;
  std::thread thread_;
  std::optional<CliResult> result_;
};

// Runs the command in-process on a test clock to its end.
CliResult RunCliOnTestClock(const std::vector<std::string>& args, CliOptions options = {});

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_E2E_CLI_ON_TEST_CLOCK_H_
