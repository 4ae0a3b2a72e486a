/*
 * Runs the command on a thread of the test process, with its output going to two in-memory files
 * and its time coming from clock_. The constructor changes the environment and then starts the
 * thread; Wait joins the thread, puts the environment back and only then collects the output. That
 * order matters because the environment belongs to the whole process, and changing it while the
 * run reads it would be a race. The destructor releases the clock and goes through Wait too, so a
 * run never outlives the object whose members it uses.
 */
#include "tests/support/e2e/cli_on_test_clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/qminstall-cli/run.h"
#include "platform/console.h"

namespace qm::test {
namespace {

// The variables a child of the test starts without (see child_process.h).
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "no_proxy",   "NO_PROXY",   "all_proxy",   "ALL_PROXY"};

// Only the environment and the trust store can be given to a run in this
// process.
bool FitsThisProcess(const CliOptions& o) {
  return !o.as_nobody && o.as_uid <= 0 && o.cwd.empty() && o.max_processes <= 0 &&
         o.max_open_files <= 0 && o.max_address_space <= 0 && o.program.empty();
}

// A memory file, unlike a pipe, does not fill up when nobody reads it, so the run cannot block on
// its own output, and the text can be read more than once.
int CapturingFile(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::perror("memfd_create");
  return fd;
}

}  // namespace

// Members are built in the order of their declaration, so clock_ exists before installed_ and
// driver_ take it, and it is destroyed after both.
CliOnTestClock::CliOnTestClock(const std::vector<std::string>& args, CliOptions options, bool held)
    : out_(CapturingFile("qm-cli-out")),
      err_(CapturingFile("qm-cli-err")),
      installed_(&clock_),
      driver_(clock_, std::chrono::seconds(5), held) {
  // A failed check marks the test as failed but does not stop here: the run still starts, without
  // the options that do not fit.
  EXPECT_TRUE(FitsThisProcess(options))
      << "a run in this process takes only an environment and a trust store";
  SetEnvironment(options.env);
  // The arguments, descriptors and bundle path are copied, since the thread goes on after the
  // constructor's parameters are gone.
  std::packaged_task<int()> run(
      [args, out = out_, err = err_, bundle = options.trust_bundle.string()] {
        if (!bundle.empty()) {
          // Called on the run's thread, not in the constructor, so that the test's own thread
          // keeps its view of the mounts.
          if (const char* failed = UseTrustBundle(bundle.c_str())) {
            plat::WriteAll(err, std::string("trust store of the run: ") + failed + ": " +
                                    std::strerror(errno) + "\n");
            // The same status that ChildSetupFailed gives a child process, so a case sees one
            // number for both ways of running.
            return 126;
          }
        }
        return cli::Run("qminstall-cli", args, cli::Streams{out, err});
      });
  status_ = run.get_future();
  thread_ = std::thread(std::move(run));
}

CliOnTestClock::~CliOnTestClock() {
  driver_.Release();  // a case that ended early must not leave the run waiting for the time
  Wait();
}

CliResult CliOnTestClock::Wait(std::chrono::milliseconds timeout) {
  // The future gives its value once and the files are closed below, so later calls, the
  // destructor's among them, get the stored result.
  if (result_) return *result_;
  if (status_.wait_for(timeout) != std::future_status::ready) {
    // The run holds this object's clock and files: it cannot be left behind.
    std::fprintf(stderr, "the in-process run did not end within %lld ms\nout:\n%s\nerr:\n%s\n",
                 static_cast<long long>(timeout.count()), WrittenTo(out_).c_str(),
                 WrittenTo(err_).c_str());
    std::abort();
  }
  // The future can be ready slightly before the thread has ended; joining makes sure that nothing
  // of it still runs when the environment changes.
  thread_.join();
  RestoreEnvironment();
  CliResult r;
  r.status = status_.get();
  r.out = WrittenTo(out_);
  r.err = WrittenTo(err_);
  ::close(out_);
  ::close(err_);
  result_ = r;
  return r;
}

void CliOnTestClock::SetEnvironment(const std::vector<std::string>& env) {
  auto save = [this](const std::string& name) {
    // Only the first value seen is kept. If env names HTTP_PROXY, the loop below saves the test's
    // value and unsets it; saving again for the entry would record it as unset and lose the
    // original.
    if (saved_env_.count(name)) return;
    const char* now = std::getenv(name.c_str());
    saved_env_[name] = now ? std::optional<std::string>(now) : std::nullopt;
  };
  for (const char* name : kProxyVariables) {
    save(name);
    ::unsetenv(name);
  }
  for (const std::string& entry : env) {
    // Splits at the first equals sign: A=b=c sets A to b=c. An entry without one sets the whole
    // text as a name with an empty value.
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    save(name);
    ::setenv(name.c_str(), eq == std::string::npos ? "" : entry.c_str() + eq + 1, 1);
  }
}

void CliOnTestClock::RestoreEnvironment() {
  for (const auto& [name, value] : saved_env_) {
    // A variable that was unset is removed again rather than left empty, which getenv would tell
    // apart.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  saved_env_.clear();
}

std::string CliOnTestClock::WrittenTo(int fd) const {
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    // pread leaves the file offset alone. The run writes through the same descriptor, so moving
    // the offset would misplace its next output when this is called on a timeout.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

CliResult RunCliOnTestClock(const std::vector<std::string>& args, CliOptions options) {
  return CliOnTestClock(args, std::move(options)).Wait();
}

}  // namespace qm::test
