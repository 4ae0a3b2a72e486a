// The wait-free dealing of indexes to workers with its first-error slot.
#include "platform/dealer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace qm::plat {
namespace {

TEST(Dealer, DealsEveryIndexOnceInIncreasingOrderThenNothing) {
  Dealer deal(3);
  EXPECT_EQ(deal.Next(), 0u);
  EXPECT_EQ(deal.Next(), 1u);
  EXPECT_EQ(deal.Next(), 2u);
  EXPECT_EQ(deal.Next(), std::nullopt);
  EXPECT_EQ(deal.Next(), std::nullopt) << "the end stays the end";
  EXPECT_EQ(deal.FirstError(), nullptr);
}

TEST(Dealer, NothingToDeal) {
  Dealer deal(0);
  EXPECT_EQ(deal.Next(), std::nullopt);
}

TEST(Dealer, ManyWorkersTakeEveryIndexExactlyOnce) {
  constexpr size_t kItems = 20'000;
  Dealer deal(kItems);
  // Slot i counts how often index i was dealt. The vector gets its full size here because atomics
  // can be neither copied nor moved, which growing would need.
  std::vector<std::atomic<int>> taken(kItems);
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      while (auto i = deal.Next()) ++taken[*i];
    });
  }
  for (auto& w : workers) w.join();
  // Read after the joins, when no worker can still add: 0 would be a lost index and 2 one dealt
  // twice.
  for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(taken[i].load(), 1) << "index " << i;
}

// Each worker sees its own indexes in increasing order: the order in which
// work begins is the order of the list.
TEST(Dealer, EachWorkerSeesIncreasingIndexes) {
  Dealer deal(10'000);
  std::vector<std::thread> workers;
  std::atomic<bool> ordered{true};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // Empty until the first index arrives, since 0 is itself a valid index.
      std::optional<size_t> last;
      while (auto i = deal.Next()) {
        // Gaps are normal because other workers take indexes too: 0, 3, 4 passes, while 3 followed
        // by 2 or by 3 does not.
        if (last && *i <= *last) ordered = false;
        last = i;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_TRUE(ordered.load());
}

TEST(Dealer, TheFirstErrorWinsAndStopsTheDealing) {
  Dealer deal(100);
  ASSERT_EQ(deal.Next(), 0u);
  const Error first = NewError("primeiro");
  deal.Fail(nullptr);  // nothing
  EXPECT_EQ(deal.Next(), 1u) << "a null error stops nothing";
  deal.Fail(first);
  deal.Fail(NewError("segundo"));  // dropped
  // 98 of the 100 indexes are still undealt, so the end seen here comes from the failure.
  EXPECT_EQ(deal.Next(), std::nullopt);
  EXPECT_EQ(deal.FirstError(), first);
}

TEST(Dealer, AnEndedContextStopsTheDealingWithoutAnError) {
  auto ctx = Context::WithCancel(Context::Background());
  // The dealer gets a plain pointer; ctx is declared before it and so is destroyed after it.
  Dealer deal(100, ctx.get());
  ASSERT_EQ(deal.Next(), 0u);
  ctx->Cancel();
  EXPECT_EQ(deal.Next(), std::nullopt);
  EXPECT_EQ(deal.FirstError(), nullptr) << "an ended context is not an error of the slot";
}

// Many workers fail at once: exactly one of their errors is kept, and
// every worker stops.
TEST(Dealer, RacingFailuresKeepExactlyOne) {
  Dealer deal(1'000'000);
  std::vector<Error> errors;
  for (int w = 0; w < 8; ++w) errors.push_back(NewError("erro " + std::to_string(w)));
  std::atomic<size_t> dealt{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    // w is captured by value because the loop goes on changing it while earlier workers run.
    workers.emplace_back([&, w] {
      while (auto i = deal.Next()) {
        ++dealt;
        if (*i >= 100) deal.Fail(errors[static_cast<size_t>(w)]);
      }
    });
  }
  for (auto& w : workers) w.join();
  // No worker fails before it holds an index of 100 or more, and indexes go out in rising order,
  // so 0 to 99 were dealt by then.
  EXPECT_GE(dealt.load(), 100u);
  EXPECT_LT(dealt.load(), 1'000'000u) << "the failures did not stop the dealing";
  EXPECT_EQ(deal.Next(), std::nullopt);
  const Error kept = deal.FirstError();
  ASSERT_NE(kept, nullptr);
  // The race decides which error wins, so the test asks only that it is one of the eight.
  EXPECT_NE(std::find(errors.begin(), errors.end(), kept), errors.end());
}

TEST(Dealer, StartedWorkersTakeEveryIndexOnce) {
  constexpr size_t kItems = 1000;
  Dealer deal(kItems);
  std::vector<std::atomic<int>> taken(kItems);
  // The handles belong to the caller, who must join them before reading the counters.
  std::vector<Thread> workers = deal.StartWorkers(4, [&] {
    while (auto i = deal.Next()) ++taken[*i];
  });
  EXPECT_EQ(workers.size(), 4u);
  for (Thread& w : workers) w.join();
  for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(taken[i].load(), 1) << "index " << i;
  EXPECT_EQ(deal.FirstError(), nullptr);
}

// A user of its own allowed one process: no worker starts, the refusal is
// the first error and nothing is dealt any more. Checked in a child
// process, which alone runs as that user.
TEST(Dealer, ARefusedWorkerIsTheFirstErrorAndStopsTheDealing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user with a limit";
  // Empties the stdio buffers so that the child does not inherit pending output and print it a
  // second time.
  fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit one{1, 1};
    // The group must change before the user, because giving up root also gives up the right to
    // change groups. The limit counts the threads of a user and does not bind root; once the child
    // runs as the new user it fills the limit of one by itself, and starting a thread fails with
    // EAGAIN.
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgid(64127) != 0 || ::setuid(64127) != 0) {
      ::_exit(3);
    }
    // Expectations recorded in the child would not reach the parent, so each outcome becomes an
    // exit code.
    Dealer deal(10);
    std::vector<Thread> workers = deal.StartWorkers(3, [&] {
      while (deal.Next()) {
      }
    });
    if (!workers.empty()) ::_exit(4);
    const Error err = deal.FirstError();
    const bool expected =
        err != nullptr &&
        err->Message() == "não foi possível iniciar uma thread: resource temporarily unavailable" &&
        FirstErrnoIs(err, EAGAIN) && !deal.Next();
    ::_exit(expected ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died instead of getting an error";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: setup failed, 4: a worker started, 5: other outcome";
}

}  // namespace
}  // namespace qm::plat
