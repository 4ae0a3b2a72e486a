// Runs a program as a separate process for a test, with its standard output
// and error captured while it runs.
//
// The child starts with standard input on /dev/null, no other descriptor of
// the test process, SIGINT, SIGTERM, SIGPIPE and SIGQUIT at their default
// disposition, no signal blocked, and the test's environment without the
// proxy variables (http_proxy, https_proxy, no_proxy, all_proxy, in any
// case), so requests to 127.0.0.1 go straight out unless the options add
// them back.
#ifndef QM_TESTS_SUPPORT_CHILD_PROCESS_H_
#define QM_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::test {

struct ChildResult {
  int status = -1;  // exit status, or -1 when the process died of a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct ChildProcessOptions {
  // NAME=value entries added to the environment.
  std::vector<std::string> env;
  // The child's working folder; empty: the test's own.
  std::string cwd;
  // When set, runs in the child after fork, before the change of folder
  // and exec. Only async-signal-safe calls; a failing step calls
  // ChildSetupFailed.
  std::function<void()> setup;
};

class ChildProcess {
 public:
  // Starts `program` with `args` (after the program name).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               ChildProcessOptions options = {});
  // Kills the process if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` unless the process was already reaped.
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
  ChildResult Wait(std::chrono::milliseconds timeout = std::chrono::minutes(3));

 private:
  void ReadInto(int fd, std::string& sink);
  bool WaitFor(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout);

  std::string name_;  // for failure messages
  pid_t pid_ = -1;
  bool reaped_ = false;
  ChildResult result_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_streams_ = 2;
  std::thread out_reader_;
  std::thread err_reader_;
};

// For a setup step in the child that failed: writes `what` and the reason
// (errno) to standard error and ends the child with status 126. Safe after
// fork.
[[noreturn]] void ChildSetupFailed(const char* what);

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_CHILD_PROCESS_H_
