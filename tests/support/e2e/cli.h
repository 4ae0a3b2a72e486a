// Runs the built qminstall-cli as a separate process for the end-to-end
// cases, optionally with extra environment variables (proxies), another
// working folder, the test CA seen as part of the system's trust store, an
// unprivileged user, and limits on processes, open files and address space.
// What the child starts with otherwise is said in
// tests/support/child_process.h.
//
//   CliResult r = RunCli(Args({"-parallel", "1"}));  // to the end
//   CliOptions opts;
//   opts.env = {"HTTP_PROXY=" + proxy.URL()};
//   Cli run(Args(), opts);                             // in the background
//   run.Interrupt();
//   CliResult r = run.Wait();
#ifndef QM_TESTS_SUPPORT_E2E_CLI_H_
#define QM_TESTS_SUPPORT_E2E_CLI_H_

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace qm::test {

// The path of the command under test.
const std::string& CliPath();
// The same command built without sanitizers (the sanitizers' runtime
// reserves far more address space than any limit worth testing), for the
// cases under an address-space limit. CliPath() in a build without them.
const std::string& PlainCliPath();
// The publisher, for the cases that run it under the same limits.
const std::string& PublishPath();

struct CliOptions {
  // NAME=value entries added to the environment.
  std::vector<std::string> env;
  // When set, the child runs in a mount namespace of its own in which this
  // file is bind-mounted over the system's CA bundle: the system trust
  // store, as the child sees it, is this file. Needs root (see
  // TrustStoreError); nothing outside the child changes, and the change
  // ends with the child.
  std::filesystem::path trust_bundle;
  // Run as nobody:nogroup without supplementary groups (the test runs as
  // root; see RunsAsRoot).
  bool as_nobody = false;
  // When above 0 (and as_nobody is not set): run as this user id, with a
  // group id of the same number and no supplementary groups; no account
  // needs to exist for it. A user of its own keeps the processes of other
  // tests out of a limit on processes.
  int as_uid = 0;
  // The child's working folder; empty: the test's own.
  std::string cwd;
  // When above 0: the child's limit of processes and threads for its user
  // (RLIMIT_NPROC; root is not held to it, a child run as nobody is).
  int max_processes = 0;
  // When above 0: the child's soft and hard limits of open files
  // (RLIMIT_NOFILE). The hard limit too, so that a program which raises its
  // soft limit at start-up cannot get past it.
  int max_open_files = 0;
  // When above 0: the child's limit of address space in bytes (RLIMIT_AS).
  long long max_address_space = 0;
  // The program to run; empty: CliPath().
  std::string program;
};

using CliResult = ChildResult;

// The command under test with the options above; everything else is the
// shared runner's.
class Cli : public ChildProcess {
 public:
  explicit Cli(const std::vector<std::string>& args, CliOptions options = {});

  // Sends SIGINT, as a press of Ctrl-C does.
  void Interrupt();
};

// Runs the command with `args` to its end.
CliResult RunCli(const std::vector<std::string>& args, CliOptions options = {});

// Whether the test process runs as root (needed for an unprivileged child,
// for tmpfs mounts and for the trust store of the child).
bool RunsAsRoot();

// Empty when a child can be given its own trust store; else why not.
const std::string& TrustStoreError();

// Gives the calling thread, and the threads it starts from then on, a
// private view of the mounts in which `bundle` stands at the system's CA
// bundle path: the system trust store, as they see it, is that file.
// Nothing outside changes. Returns the step that failed, or null. Needs
// root; safe after fork (system calls only).
const char* UseTrustBundle(const char* bundle);

// The system's CA bundle followed by the test CA, written once per process.
const std::filesystem::path& BundleWithTestCA();

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_E2E_CLI_H_
