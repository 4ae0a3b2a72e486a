// Runs the built qminstall-cli as a separate process with its standard
// output and error captured, for end-to-end tests.
//
// The child starts with the default disposition and an empty mask for
// SIGINT (whatever the test process blocks), and without the proxy
// variables of the environment, so requests to 127.0.0.1 go straight out.
#ifndef QM_TESTS_E2E_PROCESS_H_
#define QM_TESTS_E2E_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::test {

// The path of the command under test.
const std::string& CliPath();

struct CliResult {
  int status = -1;  // exit status, or -1 when the process died of a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

class CliProcess {
 public:
  // Starts CliPath() with `args` (after the program name), in the folder
  // `cwd` (empty: the test's own).
  explicit CliProcess(const std::vector<std::string>& args, const std::string& cwd = "");
  // Kills the process if it still runs and reaps it.
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Sends SIGINT.
  void Interrupt();
  // Waits until standard output holds `text`; false when the process closed
  // its output first or `timeout` passed.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);
  // Waits for the process to end (killing it after `timeout`, which counts
  // as a failure of the test) and returns what it did.
  CliResult Wait(std::chrono::milliseconds timeout = std::chrono::minutes(2));

 private:
  void ReadInto(int fd, std::string& sink);

  pid_t pid_ = -1;
  bool reaped_ = false;
  CliResult result_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_streams_ = 2;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs CliPath() with `args` to the end.
CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd = "");

}  // namespace qm::test

#endif  // QM_TESTS_E2E_PROCESS_H_
