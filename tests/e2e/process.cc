/*
 * Runs the command under test as a child process: RunCli starts a CliProcess and waits on it,
 * while Interrupt needs one that the caller holds.
 */
#include "tests/e2e/process.h"

#include <signal.h>

namespace qm::test {

const std::string& CliPath() {
  static const std::string path = QM_CLI_PATH;
  return path;
}

namespace {

// Builds the options as one expression, which the base class initialiser below needs.
ChildProcessOptions InFolder(const std::string& cwd) {
  ChildProcessOptions options;
  options.cwd = cwd;
  return options;
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const std::string& cwd)
    : ChildProcess(CliPath(), args, InFolder(cwd)) {}

void CliProcess::Interrupt() { Signal(SIGINT); }

CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd) {
  return CliProcess(args, cwd).Wait();
}

}  // namespace qm::test
