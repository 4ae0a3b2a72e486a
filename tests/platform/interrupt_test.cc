#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace qm::plat {
namespace {

using namespace std::chrono_literals;

bool InterruptBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1;
}

bool InterruptPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGINT) == 1;
}

sigset_t InterruptSet() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  return interrupt;
}

// Takes a pending SIGINT, if any, and unblocks SIGINT again, so that the
// next test starts as the process did.
void ResetInterrupt() {
  const sigset_t interrupt = InterruptSet();
  int sig = 0;
  while (InterruptPending()) sigwait(&interrupt, &sig);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

// These tests send real SIGINTs to the test process: a fault here ends the
// whole test binary, which counts as a failure too.
TEST(InterruptCanceler, FirstInterruptCancelsLaterOnesAreAbsorbed) {
  ASSERT_FALSE(InterruptBlocked());
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  {
    InterruptCanceler interrupts(ctx);
    EXPECT_TRUE(InterruptBlocked());
    EXPECT_FALSE(ctx->Done());

    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(ctx->WaitUntil(std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(plat::Is(ctx->Err(), plat::ErrCanceled));

    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    interrupts.Stop();
    // Once an interrupt came, Stop keeps absorbing them: one more now
    // stays pending instead of ending the process.
    EXPECT_TRUE(InterruptBlocked());
    EXPECT_FALSE(InterruptPending());
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(InterruptPending());
  }
  EXPECT_TRUE(plat::Is(ctx->Err(), plat::ErrCanceled));
  ResetInterrupt();
}

// An interrupt that arrives while Stop ends the receiving thread may be
// taken by that thread in place of its own wake-up signal; it still counts
// as an interrupt, so SIGINT stays blocked.
TEST(InterruptCanceler, AnInterruptDuringStopKeepsThemAbsorbed) {
  for (int round = 0; round < 300; ++round) {
    auto ctx = plat::Context::WithCancel(plat::Context::Background());
    InterruptCanceler interrupts(ctx);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    interrupts.Stop();
    ASSERT_TRUE(InterruptBlocked()) << "round " << round;
    ASSERT_FALSE(InterruptPending()) << "round " << round;
    ResetInterrupt();
  }
}

// The destructor ends a run on its failure paths: SIGINT stays blocked
// until the process ends, whether or not an interrupt came.
TEST(InterruptCanceler, TheDestructorLeavesInterruptsBlocked) {
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  { InterruptCanceler interrupts(ctx); }
  EXPECT_TRUE(InterruptBlocked());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(InterruptPending());
  EXPECT_FALSE(ctx->Done());
  ResetInterrupt();
}

TEST(InterruptCanceler, StopWithoutInterruptLeavesTheContextLive) {
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  {
    InterruptCanceler interrupts(ctx);
    interrupts.Stop();
    interrupts.Stop();  // a second Stop does nothing
    EXPECT_FALSE(InterruptBlocked());
  }
  EXPECT_FALSE(ctx->Done());
}

TEST(InterruptCanceler, KeepsAMaskThatAlreadyBlockedTheInterrupt) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  {
    InterruptCanceler interrupts(ctx);
    interrupts.Stop();
  }
  EXPECT_TRUE(InterruptBlocked());
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  EXPECT_FALSE(ctx->Done());
}

}  // namespace
}  // namespace qm::plat
