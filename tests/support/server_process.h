// Running a real server program (nginx, tinyproxy) for a test: a free port,
// starting the program in the foreground, waiting until it accepts, and
// stopping it.
#ifndef QM_TESTS_SUPPORT_SERVER_PROCESS_H_
#define QM_TESTS_SUPPORT_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int PickFreePort();

// The full path of program `name` (searched in PATH, then /usr/sbin and
// /usr/local/sbin), or "" when it is not installed.
std::string FindProgram(const std::string& name);

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();  // Stop()
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `argv` in a process group of its own, with standard output and
  // error appended to `output`, and waits until 127.0.0.1:`port` accepts
  // on a socket that the process itself holds (another process that took
  // the port first does not count, and is never connected to; each try to
  // connect gives up after a second).
  // False (with the reason in `error`) when it exits or does not accept
  // within `timeout`; the process is then stopped.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& output, int port,
             std::chrono::milliseconds timeout, std::string& error);
  // Start on a port that was free a moment ago, with up to three ports
  // tried in turn (another process may take one first): `argv_for(port)`
  // writes the program's configuration for `port` and returns its command
  // line. On success `port` is the one it listens on and `error` is empty.
  bool StartOnFreePort(const std::function<std::vector<std::string>(int port)>& argv_for,
                       const std::filesystem::path& output, int& port, std::string& error);
  // Asks it to end (SIGTERM), waits up to 5 s, then kills its group.
  void Stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_SERVER_PROCESS_H_
