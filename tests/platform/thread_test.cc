// Starting threads without exceptions, and failed allocations as errors.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/out_of_memory.h"

namespace qm::plat {
namespace {

TEST(Thread, RunsTheFunctionAndJoinsWhenItGoesAway) {
  std::atomic<bool> ran{false};
  {
    auto t = StartThread([&] {
      for (int k = 0; k < 1000; ++k) std::this_thread::yield();
      ran = true;
    });
    ASSERT_TRUE(t) << MessageOf(t.error());
    EXPECT_TRUE(t->joinable());
  }  // joins here
  EXPECT_TRUE(ran.load());

  auto t = StartThread([] {});
  ASSERT_TRUE(t);
  t->join();
  t->join();  // a second join does nothing
  EXPECT_FALSE(t->joinable());
}

// A user of its own allowed one process: the system refuses any thread.
// Checked in a child process, which alone runs as that user.
TEST(Thread, ARefusedThreadIsAnErrorValue) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user with a limit";
  fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgid(64125) != 0 || ::setuid(64125) != 0) {
      ::_exit(3);
    }
    auto t = StartThread([] {});
    if (t) ::_exit(4);
    const bool expected =
        t.error()->Message() ==
            "não foi possível iniciar uma thread: resource temporarily unavailable" &&
        FirstErrnoIs(t.error(), EAGAIN);
    ::_exit(expected ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died instead of getting an error";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: setup failed, 4: the thread started, 5: other error";
}

TEST(OutOfMemory, ABadAllocBecomesTheOutOfMemoryError) {
  Expected<int> failed = CatchOutOfMemory([]() -> Expected<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrOutOfMemory);
  EXPECT_TRUE(FirstErrnoIs(failed.error(), ENOMEM));
  EXPECT_EQ(failed.error()->Message(), "cannot allocate memory");

  Status fine = CatchOutOfMemory([]() -> Status { return {}; });
  EXPECT_TRUE(fine);

  bool reached = false;
  SkipOnOutOfMemory([&] {
    reached = true;
    throw std::bad_alloc();
  });
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace qm::plat
