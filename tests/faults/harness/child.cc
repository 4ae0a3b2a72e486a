/*
 * Forks and execs the command under test and gathers what it prints. The Child constructor
 * prepares strings and pipes, then the forked process reshapes itself step by step before execve.
 * In the test process two reader threads append to result_ under mu_ and signal cv_, and
 * open_streams_ falls to 0 once both pipes have ended. The waiting methods rely on that count, and
 * Wait reaps the process before it joins the readers. BundleWithTestCA makes a file fit for
 * trust_bundle, and TrustStoreError tries the same mount steps in a throwaway process.
 */
#include "tests/faults/harness/child.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/served_dir.h"
#include "tests/support/tls_certs.h"

extern char** environ;

namespace qm::faults {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

bool IsProxyVariable(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"http_proxy", "https_proxy", "no_proxy",
                                                "all_proxy"};
  // HTTP_PROXY=x is cut to HTTP_PROXY and lowered to http_proxy, so both spellings match; an entry
  // without = is compared whole.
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
  // Extras are not filtered, which is how a case sets its own proxy. One that shares its name with
  // an inherited entry is added after it, not in its place.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into `items`, so those strings must outlive the result and stay unchanged. The
// closing null is how execve finds the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// After fork only async-signal-safe calls: a failing step writes its name
// to standard error and ends the child with status 126.
[[noreturn]] void Die(const char* what) {
  const char* why = strerror(errno);
  (void)!::write(2, "qm faults child: ", 17);
  (void)!::write(2, what, strlen(what));
  (void)!::write(2, ": ", 2);
  (void)!::write(2, why, strlen(why));
  (void)!::write(2, "\n", 1);
  ::_exit(126);
}

void CloseOtherDescriptors() {
#ifdef SYS_close_range
  // Where the kernel lacks this call it fails, and the loop below closes 3 to 4095 instead.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  for (int fd = 3; fd < 4096; ++fd) ::close(fd);
}

// Gives the calling (child) process a private view of the mounts in which
// `bundle` stands at the system bundle's path.
void UseTrustBundle(const char* bundle) {
  if (::unshare(CLONE_NEWNS) != 0) Die("unshare");
  // Without this step a shared mount tree would pass the bind mount below on to the test's own
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("mount private");
  if (::mount(bundle, kSystemBundle, nullptr, MS_BIND, nullptr) != 0) Die("mount bundle");
}

void BecomeNobody() {
  // The user goes last: once setuid has given up root, the groups could no longer be changed.
  if (::setgroups(0, nullptr) != 0) Die("setgroups");
  if (::setgid(kNogroup) != 0) Die("setgid");
  if (::setuid(kNobody) != 0) Die("setuid");
}

// Ignored signals and the blocked mask survive execve, so the test process's own settings would
// otherwise reach the command.
void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

const std::string& CliPath() {
  static const std::string path = QM_CLI_PATH;
  return path;
}

Child::Child(const std::vector<std::string>& args, ChildOptions options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    // No reader will start and count the streams down, so 0 keeps WaitFor from sitting out its
    // timeout.
    open_streams_ = 0;
    return;
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Strings and pointer lists are built before fork, because in the child the heap's lock may stay
  // held by a thread that no longer exists there.
  std::vector<std::string> argv_strings = {CliPath()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = ChildEnvironment(options.env);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);
  const std::string bundle = options.trust_bundle.string();
  const char* cli = CliPath().c_str();

  pid_ = ::fork();
  if (pid_ == 0) {
    // dup2 makes copies without close-on-exec, so 0, 1 and 2 survive execve while the original
    // pipe ends do not.
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
      Die("dup2");
    }
    CloseOtherDescriptors();
    // Mounting needs root, so it has to come before BecomeNobody.
    if (!bundle.empty()) UseTrustBundle(bundle.c_str());
    if (options.max_processes > 0) {
      const rlimit limit{static_cast<rlim_t>(options.max_processes),
                         static_cast<rlim_t>(options.max_processes)};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) Die("setrlimit");
    }
    if (options.as_nobody) BecomeNobody();
    // Entered as the final user: a folder that nobody may not search ends the child with 126.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) Die("chdir");
    DefaultSignals();
    ::execve(cli, argv.data(), envp.data());
    Die("execve");
  }
  // Saved first, as the close calls may change errno. The write ends must be closed here, or the
  // readers would never see the end of the pipes.
  const int fork_errno = errno;
  ::close(null_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(fork_errno);
  }
  // Started even after a failed fork: with no writer left, both meet the end at once and bring
  // open_streams_ to 0.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { ReadInto(fd, result_.out); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { ReadInto(fd, result_.err); });
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // After a failed fork Wait is not called above, so the readers are joined here; destroying a
  // joinable thread would end the program.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Child::ReadInto(int fd, std::string& sink) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as the end of the stream, so open_streams_ still goes down.
    if (n <= 0) break;
    // The lock covers the append but not the read, so a silent child does not block those who look
    // at the output.
    std::lock_guard lock(mu_);
    sink.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  --open_streams_;
  cv_.notify_all();
}

void Child::Signal(int sig) {
  // Once reaped, the number may belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Child::WaitFor(const std::string& stream, std::string_view text,
                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Closing `stream` alone does not end the wait; both streams must have closed. The search is
  // repeated afterwards, so text in the very last bytes still counts.
  cv_.wait_for(lock, timeout,
               [&] { return stream.find(text) != std::string::npos || open_streams_ == 0; });
  return stream.find(text) != std::string::npos;
}

bool Child::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(result_.out, text, timeout);
}

bool Child::WaitForError(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(result_.err, text, timeout);
}

std::string Child::OutputSoFar() {
  std::lock_guard lock(mu_);
  return result_.out;
}

std::string Child::ErrorSoFar() {
  std::lock_guard lock(mu_);
  return result_.err;
}

RunResult Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return result_;
  if (!reaped_) {
    {
      std::unique_lock lock(mu_);
      // The closing of both pipes stands for the end, so a descendant that keeps one open prolongs
      // the wait. After the kill, a process that was still running is reported with signal 9 and
      // status -1.
      if (!cv_.wait_for(lock, timeout, [&] { return open_streams_ == 0; })) {
        ADD_FAILURE() << "qminstall-cli did not end within " << timeout.count() << " ms";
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
  // Joined before the copy so that the last bytes are in it. A later call finds nothing to reap or
  // join and returns the same result.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  std::lock_guard lock(mu_);
  return result_;
}

RunResult RunChild(const std::vector<std::string>& args, ChildOptions options) {
  return Child(args, std::move(options)).Wait();
}

bool RunsAsRoot() { return ::geteuid() == 0; }

const std::filesystem::path& BundleWithTestCA() {
  static const test::ServedDir dir;  // removed at exit
  static const std::filesystem::path path = [] {
    std::ifstream system(kSystemBundle, std::ios::binary);
    std::ifstream ca(test::SharedTestCertificates().ca_cert, std::ios::binary);
    std::ostringstream both;
    // The newline keeps an unfinished last line of the system bundle from running into the first
    // line of the test CA.
    both << system.rdbuf() << "\n" << ca.rdbuf();
    return dir.Write("ca-bundle.crt", both.str());
  }();
  return path;
}

const std::string& TrustStoreError() {
  static const std::string error = []() -> std::string {
    if (!RunsAsRoot()) return "a private trust store for the child needs root";
    // Made before fork, so the child has only the mount steps left to do.
    const std::string bundle = BundleWithTestCA().string();
    pid_t pid = ::fork();
    if (pid == 0) {
      UseTrustBundle(bundle.c_str());
      ::_exit(0);
    }
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Die ends with 126, so status 0 means that each mount step worked. The answer is kept for the
    // life of the process.
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return "";
    return "cannot bind-mount a CA bundle in a private mount namespace";
  }();
  return error;
}

}  // namespace qm::faults
