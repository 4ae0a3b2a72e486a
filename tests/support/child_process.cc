/*
 * Runs a program as a child process and collects its output through two pipes. The constructor
 * forks, then starts one reader thread per pipe; the readers append to result_ under mu_ and
 * signal cv_, on which WaitFor and Wait sleep. Wait takes the end of both streams as the sign that
 * the child is finishing, then reaps it and joins the readers. The destructor kills a child not
 * yet reaped and goes through Wait as well.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace qm::test {
namespace {

bool IsProxyVariable(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"http_proxy", "https_proxy", "no_proxy",
                                                "all_proxy"};
  // Without a '=' find gives npos and the whole entry is the name. Lowercasing lets HTTP_PROXY and
  // http_proxy both match.
  std::string name(entry.substr(0, entry.find('=')));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!IsProxyVariable(*e)) env.emplace_back(*e);
  }
  // Added after the filter, so a proxy variable in `extra` still reaches the child.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into `items`, which must stay alive and unchanged until execve; the closing
// null ends the array for it.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Close-on-exec drops the original ends at execve, while the copies dup2 makes on 0, 1 and 2 lack
// the flag and stay open.
bool CloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

void CloseOtherDescriptors() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  for (int fd = 3; fd < 4096; ++fd) ::close(fd);
}

// execve resets handlers but keeps ignored signals and the blocked mask, so both are cleared here.
void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void ChildSetupFailed(const char* what) {
  // Read before the writes, which may change errno.
  const char* why = strerror(errno);
  (void)!::write(2, "qm test child: ", 15);
  (void)!::write(2, what, strlen(what));
  (void)!::write(2, ": ", 2);
  (void)!::write(2, why, strlen(why));
  (void)!::write(2, "\n", 1);
  ::_exit(126);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildProcessOptions options)
    : name_(std::filesystem::path(program).filename().string()) {
  int out_pipe[2], err_pipe[2];
  if (!CloexecPipe(out_pipe) || !CloexecPipe(err_pipe)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    // No reader will count the streams down, and WaitFor would otherwise sleep out its timeout.
    open_streams_ = 0;
    return;
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Everything the child touches is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = ChildEnvironment(options.env);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  pid_ = ::fork();
  if (pid_ == 0) {
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
      ChildSetupFailed("dup2");
    }
    // Runs after dup2, which needs the originals, and before setup, so that descriptors setup
    // opens are kept. A relative program path resolves against options.cwd, since chdir precedes
    // execve.
    CloseOtherDescriptors();
    if (options.setup) options.setup();
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ChildSetupFailed("chdir");
    DefaultSignals();
    ::execve(argv[0], argv.data(), envp.data());
    ChildSetupFailed("execve");
  }
  // Saved before the closes can change it. The parent must close its write ends, or the readers
  // would never see end of file.
  const int fork_errno = errno;
  ::close(null_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(fork_errno);
  }
  // Started even when fork failed: with the write ends closed, both readers end at once and bring
  // open_streams_ to zero.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { ReadInto(fd, result_.out); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { ReadInto(fd, result_.err); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // Still needed after Wait, which returns early without joining when there is no child.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::ReadInto(int fd, std::string& sink) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked only for the append, never during the blocking read, so waiters can look at the
    // output meanwhile.
    std::lock_guard lock(mu_);
    sink.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  --open_streams_;
  cv_.notify_all();
}

void ChildProcess::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Searches everything received so far, so text that came before the call matches at once. Gives up
// early when both streams have ended.
bool ChildProcess::WaitFor(const std::string& stream, std::string_view text,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout,
               [&] { return stream.find(text) != std::string::npos || open_streams_ == 0; });
  return stream.find(text) != std::string::npos;
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(result_.out, text, timeout);
}

bool ChildProcess::WaitForError(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(result_.err, text, timeout);
}

std::string ChildProcess::OutputSoFar() {
  std::lock_guard lock(mu_);
  return result_.out;
}

std::string ChildProcess::ErrorSoFar() {
  std::lock_guard lock(mu_);
  return result_.err;
}

ChildResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return result_;
  if (!reaped_) {
    {
      std::unique_lock lock(mu_);
      // Waits on the streams because waitpid has no timeout. After a timeout the kill lets the
      // waitpid below return, and result_.signal then tells of it.
      if (!cv_.wait_for(lock, timeout, [&] { return open_streams_ == 0; })) {
        ADD_FAILURE() << name_ << " did not end within " << timeout.count() << " ms";
        ::kill(pid_, SIGKILL);
      }
    }
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(wstatus)) result_.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result_.signal = WTERMSIG(wstatus);
  }
  // Joined without holding mu_, which the readers need in order to finish.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  std::lock_guard lock(mu_);
  return result_;
}

}  // namespace qm::test
