/*
 * Sends real interrupts to the test process and checks that InterruptCanceler turns the first into
 * a cancelled context, absorbs the rest and leaves the thread's signal mask as it found it.
 */
#include "cmd/qminstall-cli/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace qm::cli {
namespace {

using namespace std::chrono_literals;

// With a null set pthread_sigmask changes nothing and only reports the calling thread's mask.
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
    // The cancellation comes from outside this thread's flow, so the test waits for it; the 30
    // seconds only bound a failing run.
    ASSERT_TRUE(ctx->WaitUntil(std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(plat::Is(ctx->Err(), plat::ErrCanceled));

    // Stop has to consume whatever is still pending before it unblocks the signal. An interrupt
    // left over would be delivered at that moment, and its default action ends the process.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    interrupts.Stop();
    EXPECT_FALSE(InterruptBlocked());
    EXPECT_FALSE(InterruptPending());
  }
  EXPECT_TRUE(plat::Is(ctx->Err(), plat::ErrCanceled));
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

// What is restored is the earlier mask, not an unblocked one: a caller that had already blocked
// the interrupt still has it blocked afterwards.
TEST(InterruptCanceler, KeepsAMaskThatAlreadyBlockedTheInterrupt) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  { InterruptCanceler interrupts(ctx); }  // the destructor stops it
  EXPECT_TRUE(InterruptBlocked());
  // The first test requires an unblocked interrupt, so the mask must not leak into the tests that
  // run after this one.
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  EXPECT_FALSE(ctx->Done());
}

}  // namespace
}  // namespace qm::cli
