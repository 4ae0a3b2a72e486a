// Runs the built qminstall-cli as a separate process for the fault cases,
// with what the plain e2e runner cannot do: extra environment variables
// (proxies), the test CA seen as part of the system's trust store, and an
// unprivileged user.
//
// The child starts with SIGINT at its default disposition and no signal
// blocked, without the proxy variables of the test's environment (unless
// the options add them back), with standard input on /dev/null and no
// other descriptor of the test process.
#ifndef QM_TESTS_FAULTS_HARNESS_CHILD_H_
#define QM_TESTS_FAULTS_HARNESS_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::faults {

// The path of the command under test.
const std::string& CliPath();

struct ChildOptions {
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
  // The child's working folder; empty: the test's own.
  std::string cwd;
  // When above 0: the child's limit of processes and threads for its user
  // (RLIMIT_NPROC; root is not held to it, a child run as nobody is).
  int max_processes = 0;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the process died of a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;  // standard output
  std::string err;  // standard error
};

class Child {
 public:
  explicit Child(const std::vector<std::string>& args, ChildOptions options = {});
  // Kills the process if it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits until standard output (or error) holds `text`; false when the
  // process closed it first or `timeout` passed.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);
  bool WaitForError(std::string_view text, std::chrono::milliseconds timeout);
  // What the process wrote so far.
  std::string OutputSoFar();
  std::string ErrorSoFar();
  // Waits for the end (killing the process after `timeout`, which fails
  // the test) and returns what it did.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::minutes(3));

 private:
  void ReadInto(int fd, std::string& sink);
  bool WaitFor(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  RunResult result_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_streams_ = 2;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs the command with `args` to its end.
RunResult RunChild(const std::vector<std::string>& args, ChildOptions options = {});

// Whether the test process runs as root (needed for an unprivileged child,
// for tmpfs mounts and for the trust store of the child).
bool RunsAsRoot();

// Empty when a child can be given its own trust store; else why not.
const std::string& TrustStoreError();

// The system's CA bundle followed by the test CA, written once per process.
const std::filesystem::path& BundleWithTestCA();

}  // namespace qm::faults

#endif  // QM_TESTS_FAULTS_HARNESS_CHILD_H_
