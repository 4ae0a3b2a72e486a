// Runs the built qminstall-cli as a separate process with its standard
// output and error captured, for end-to-end tests (see
// tests/support/child_process.h for what the child starts with).
#ifndef QM_TESTS_E2E_PROCESS_H_
#define QM_TESTS_E2E_PROCESS_H_

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace qm::test {

// The path of the command under test.
const std::string& CliPath();

using CliResult = ChildResult;

class CliProcess : public ChildProcess {
 public:
  // Starts CliPath() with `args` (after the program name), in the folder
  // `cwd` (empty: the test's own).
  explicit CliProcess(const std::vector<std::string>& args, const std::string& cwd = "");

  // Sends SIGINT.
  void Interrupt();
};

// Runs CliPath() with `args` to the end.
CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd = "");

}  // namespace qm::test

#endif  // QM_TESTS_E2E_PROCESS_H_
