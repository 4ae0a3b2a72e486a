/*
 * Launches a server program as a child process and polls until that child is the one listening on
 * the wanted port. After the fork, Start alternates between a non-blocking waitpid, which notices
 * an early exit, and a look in /proc for the owner of the listening socket, followed by a trial
 * connection. StartOnFreePort repeats this with a newly picked port after a failure. Stop ends and
 * reaps the child. The calls share only pid_, which is above zero from a successful fork until the
 * child has been reaped.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Whether a connection to 127.0.0.1:`port` is set up within `timeout`. A
// listener that never accepts fills its queue, after which a blocking
// connect would wait for minutes.
bool Accepts(int port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = LoopbackAddress(port);
  bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  // EINPROGRESS means that the handshake is still running. The socket turns writable when it ends,
  // whether it succeeded or was refused, so only SO_ERROR tells the two apart.
  if (!up && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    up = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return up;
}

// The inode of the socket listening on 127.0.0.1:`port`, from the kernel's
// table of TCP sockets, or "" when none listens there.
std::string ListenerInode(int port) {
  char local[32];
  // The table shows the address as a hexadecimal word, byte-reversed on a little-endian machine,
  // and the port as four hex digits: port 8080 is looked up as 0100007F:1F90.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // State 0A is LISTEN. Established connections of the same server share its local address and
    // must not match.
    if (address == local && state == "0A") return inode;
  }
  return "";
}

// True when process `pid` holds the socket that listens on `port`, and not
// some other process that took the port first.
bool ListensThere(pid_t pid, int port) {
  const std::string inode = ListenerInode(port);
  if (inode.empty()) return false;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  // When the folder cannot be opened, for instance because the process has gone, ec is set, the
  // loop has nothing to visit and the answer is false.
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec) == wanted) return true;
  }
  return false;
}

bool IsExecutable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

int PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  const int port = BindLoopback(fd);
  ::close(fd);
  return port;
}

std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) {
      if (!d.empty()) dirs.push_back(d);
    }
  }
  dirs.push_back("/usr/sbin");
  dirs.push_back("/usr/local/sbin");
  for (const auto& d : dirs) {
    std::filesystem::path p = std::filesystem::path(d) / name;
    if (IsExecutable(p)) return p.string();
  }
  return "";
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::filesystem::path& output,
                          int port, std::chrono::milliseconds timeout, std::string& error) {
  Stop();
  std::vector<char*> args;
  // The pointers refer to the strings of argv, which outlive the exec. The array is built before
  // the fork, so the child need not allocate.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    error = "cannot open " + output.string();
    return false;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    error = "fork failed";
    return false;
  }
  // The child makes only plain system calls before the exec, since another thread may have held a
  // lock, such as the allocator's, at the fork. If the exec fails, exit code 127 shows up in the
  // loop below as an early exit.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  ::setpgid(pid, pid);
  // Parent and child both call setpgid, so the group exists whichever of them runs first. Stop
  // needs it to signal the group as -pid_.
  pid_ = pid;
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped by now, and its number may be given to another process, so Stop must
      // not signal it any more.
      pid_ = -1;
      std::ifstream in(output);
      std::stringstream text;
      text << in.rdbuf();
      error = argv[0] + " exited at start: " + text.str();
      return false;
    }
    // The owner first: a stranger is never connected to, so its queue of
    // connections it does not accept cannot hold the wait.
    if (ListensThere(pid_, port) && Accepts(port, std::chrono::seconds(1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  error = argv[0] + " did not accept on port " + std::to_string(port);
  return false;
}

bool ServerProcess::StartOnFreePort(
    const std::function<std::vector<std::string>(int port)>& argv_for,
    const std::filesystem::path& output, int& port, std::string& error) {
  // argv_for runs again for each port, so the configuration matches the port being tried. After
  // three failures `error` keeps the reason of the last one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = PickFreePort();
    if (Start(argv_for(port), output, port, std::chrono::seconds(10), error)) {
      error.clear();
      return true;
    }
  }
  return false;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid returns 0 only while the child still runs. SIGTERM went to the child alone; the kill
  // after 5 s goes to the whole group.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(-pid_, SIGKILL);  // it and whatever it started
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

}  // namespace qm::test
