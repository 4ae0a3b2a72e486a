/*
 * Turns a CliOptions into a child process: the constructor picks the program, and SetupInChild
 * packs the trust store, limits and user into one closure that the base class runs between fork
 * and exec. A failing step there ends the child through ChildSetupFailed instead of running the
 * program half set up. UseTrustBundle does the mounting both for that closure and for the trial
 * run in TrustStoreError. The paths, the combined bundle and the trial's outcome are
 * function-local statics, worked out at the first call and kept for the life of the process.
 */
#include "tests/support/e2e/cli.h"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/served_dir.h"
#include "tests/support/tls_certs.h"

namespace qm::test {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The user id goes last: dropping groups and changing the group id need root, which setuid gives
// up for good, since for root it sets the real, effective and saved ids together.
void BecomeUser(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0) ChildSetupFailed("setgroups");
  if (::setgid(gid) != 0) ChildSetupFailed("setgid");
  if (::setuid(uid) != 0) ChildSetupFailed("setuid");
}

// The steps that run in the child before it changes folder and execs, in
// this order: the trust store, the limits of processes and open files
// (still as root, which may raise them), then the user.
std::function<void()> SetupInChild(const CliOptions& options) {
  // An empty function stands for no setup at all. Zero and negative numbers both count as not set,
  // here and in the closure.
  if (options.trust_bundle.empty() && options.max_processes <= 0 && options.max_open_files <= 0 &&
      options.max_address_space <= 0 && !options.as_nobody && options.as_uid <= 0) {
    return nullptr;
  }
  // Everything is copied into the closure before the fork, the path already as a string, so the
  // child only reads values and makes system calls; allocating memory after fork could block on a
  // lock that another thread held.
  return [bundle = options.trust_bundle.string(), max_processes = options.max_processes,
          max_open_files = options.max_open_files, max_address_space = options.max_address_space,
          as_nobody = options.as_nobody, as_uid = options.as_uid] {
    // Mounting needs root, so this cannot move below BecomeUser.
    if (!bundle.empty()) {
      if (const char* failed = UseTrustBundle(bundle.c_str())) ChildSetupFailed(failed);
    }
    if (max_processes > 0) {
      const rlimit limit{static_cast<rlim_t>(max_processes), static_cast<rlim_t>(max_processes)};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ChildSetupFailed("setrlimit");
    }
    if (max_open_files > 0) {
      const rlimit limit{static_cast<rlim_t>(max_open_files), static_cast<rlim_t>(max_open_files)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ChildSetupFailed("setrlimit nofile");
    }
    // A limit below what the forked test process already maps is still accepted: it stops new
    // mappings only, and exec then starts from a fresh address space that has to fit.
    if (max_address_space > 0) {
      const rlimit limit{static_cast<rlim_t>(max_address_space),
                         static_cast<rlim_t>(max_address_space)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ChildSetupFailed("setrlimit");
    }
    // as_nobody wins when both are set. Otherwise as_uid = 5000, for example, gives user 5000 and
    // group 5000.
    if (as_nobody) {
      BecomeUser(kNobody, kNogroup);
    } else if (as_uid > 0) {
      BecomeUser(static_cast<uid_t>(as_uid), static_cast<gid_t>(as_uid));
    }
  };
}

}  // namespace

const char* UseTrustBundle(const char* bundle) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare";
  // The new namespace starts as a copy whose mounts may still be shared with the original. Without
  // making them private, all the way down from the root, the bind mount below could spread to the
  // rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private";
  if (::mount(bundle, kSystemBundle, nullptr, MS_BIND, nullptr) != 0) return "mount bundle";
  return nullptr;
}

const std::string& CliPath() {
  static const std::string path = QM_CLI_PATH;
  return path;
}

const std::string& PlainCliPath() {
  static const std::string path = QM_PLAIN_CLI_PATH;
  return path;
}

const std::string& PublishPath() {
  static const std::string path = QM_PUBLISH_PATH;
  return path;
}

// The braces are evaluated in order, so env and cwd are already moved from when SetupInChild reads
// options. It must therefore not use those two fields.
Cli::Cli(const std::vector<std::string>& args, CliOptions options)
    : ChildProcess(options.program.empty() ? CliPath() : options.program, args,
                   {.env = std::move(options.env),
                    .cwd = std::move(options.cwd),
                    .setup = SetupInChild(options)}) {}

void Cli::Interrupt() { Signal(SIGINT); }

CliResult RunCli(const std::vector<std::string>& args, CliOptions options) {
  return Cli(args, std::move(options)).Wait();
}

bool RunsAsRoot() { return ::geteuid() == 0; }

const std::filesystem::path& BundleWithTestCA() {
  static const ServedDir dir;  // removed at exit
  static const std::filesystem::path path = [] {
    std::ifstream system(kSystemBundle, std::ios::binary);
    std::ifstream ca(SharedTestCertificates().ca_cert, std::ios::binary);
    std::ostringstream both;
    // The newline keeps the first line of the test CA on a line of its own even if the system
    // bundle does not end with one.
    both << system.rdbuf() << "\n" << ca.rdbuf();
    return dir.Write("ca-bundle.crt", both.str());
  }();
  return path;
}

const std::string& TrustStoreError() {
  static const std::string error = []() -> std::string {
    if (!RunsAsRoot()) return "a private trust store for the child needs root";
    // Written before the fork, because building the file allocates and uses streams, which the
    // child of a threaded process must not do.
    const std::string bundle = BundleWithTestCA().string();
    // The trial runs in a child so that the test process keeps its own view of the mounts.
    pid_t pid = ::fork();
    // _exit skips the exit handlers and static destructors; a plain exit would let the child
    // remove the folder of the bundle that the parent still uses.
    if (pid == 0) ::_exit(UseTrustBundle(bundle.c_str()) == nullptr ? 0 : 1);
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return "";
    return "cannot bind-mount a CA bundle in a private mount namespace";
  }();
  return error;
}

}  // namespace qm::test
