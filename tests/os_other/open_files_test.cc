// RaiseOpenFileLimit, run in a forked child so that the limits the test sets
// never reach the test process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "core/os_other/os.h"

namespace qm::os {
namespace {

struct LimitCase {
  const char* name;
  rlim_t soft_before;
  rlim_t hard;
  rlim_t soft_after;
};

// Exit codes of the child.
constexpr int kAsExpected = 0;
constexpr int kSetupFailed = 2;
constexpr int kCallFailed = 3;
constexpr int kWrongSoft = 4;
constexpr int kHardChanged = 5;

int RaiseIn(const LimitCase& c) {
  rlimit limit{c.soft_before, c.hard};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return kSetupFailed;
  if (!RaiseOpenFileLimit()) return kCallFailed;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kSetupFailed;
  if (limit.rlim_max != c.hard) return kHardChanged;
  return limit.rlim_cur == c.soft_after ? kAsExpected : kWrongSoft;
}

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitToTheHardOneWithinTheCap) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The child can only lower its hard limit, unless privileged.
  constexpr rlim_t kHigh = 16384;
  if (own.rlim_max < kHigh) GTEST_SKIP() << "needs a hard limit of at least " << kHigh;
  const LimitCase cases[] = {
      {"below a low hard limit", 64, 4096, 4096},
      {"below a hard limit above the cap", 64, kHigh, 10240},
      {"already at the hard limit", 512, 512, 512},
      {"above the cap already, never lowered", 12000, kHigh, 12000},
  };
  for (const LimitCase& c : cases) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(RaiseIn(c));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), kAsExpected) << c.name;
  }
}

}  // namespace
}  // namespace qm::os
