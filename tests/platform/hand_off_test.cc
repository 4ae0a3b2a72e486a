// The feeder-to-workers hand-off with its first-error slot.
#include "platform/hand_off.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qm::plat {
namespace {

using Waiting = HandOff::Waiting;

constexpr Waiting kBothWaitings[] = {Waiting::kSleep, Waiting::kWatchFirst};

const char* NameOf(Waiting w) { return w == Waiting::kSleep ? "sleep" : "watch first"; }

// An offer made on a thread of its own that no worker takes.
class PendingOffer {
 public:
  PendingOffer(HandOff& work, size_t item, const Context* until) : work_(work) {
    thread_ = std::thread([this, item, until] {
      started_ = true;
      accepted_ = work_.Offer(item, until);
      returned_ = true;
    });
    while (!started_) std::this_thread::yield();
    for (int k = 0; k < 1000; ++k) std::this_thread::yield();  // into its wait
  }
  // Whether the offer returned within a few seconds; if not, a Take ends
  // it, so that a faulty hand-off fails the test instead of hanging it.
  bool Returned() {
    for (int i = 0; i < 5000 && !returned_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool in_time = returned_;
    if (!in_time) work_.Take();
    thread_.join();
    return in_time;
  }
  bool accepted() const { return accepted_; }

 private:
  HandOff& work_;
  std::thread thread_;
  std::atomic<bool> started_{false}, returned_{false}, accepted_{false};
};

TEST(HandOff, EveryItemIsTakenExactlyOnceAndCloseEndsTheWorkers) {
  constexpr size_t kItems = 5'000;
  for (Waiting waiting : kBothWaitings) {
    SCOPED_TRACE(NameOf(waiting));
    HandOff work(waiting);
    std::vector<std::atomic<int>> taken(kItems);
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&] {
        while (auto i = work.Take()) ++taken[*i];
      });
    }
    for (size_t i = 0; i < kItems; ++i) ASSERT_TRUE(work.Offer(i));
    work.Close();
    for (auto& w : workers) w.join();
    for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(taken[i].load(), 1) << "item " << i;
    EXPECT_EQ(work.FirstError(), nullptr);
  }
}

// An offer wakes a single worker and a take wakes only the feeder, so no
// wake-up may be lost: with many workers asleep between items (some of them
// slow), every item is still taken once, and the close ends every worker,
// including those that never got an item.
TEST(HandOff, WorkersWokenOneAtATimeTakeEveryItemAndAllEndAtTheClose) {
  constexpr size_t kItems = 2'000;
  constexpr int kWorkers = 8;
  for (Waiting waiting : kBothWaitings) {
    SCOPED_TRACE(NameOf(waiting));
    HandOff work(waiting);
    std::vector<std::atomic<int>> taken(kItems);
    std::atomic<int> ended{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        while (auto i = work.Take()) {
          ++taken[*i];
          if (*i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ++ended;
      });
    }
    for (size_t i = 0; i < kItems; ++i) ASSERT_TRUE(work.Offer(i));
    // Every worker back asleep in Take before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    work.Close();
    for (int i = 0; i < 5000 && ended.load() < kWorkers; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ended.load(), kWorkers) << "the close left workers waiting";
    for (auto& w : workers) w.join();
    for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(taken[i].load(), 1) << "item " << i;
  }
}

// Unbuffered: an offer returns only once a worker holds the item, so with
// one worker busy on the previous item, nothing is queued behind it.
TEST(HandOff, AnOfferCompletesOnlyWhenAWorkerTakesIt) {
  HandOff work;
  std::atomic<bool> release{false};
  std::atomic<int> holding{-1};
  std::thread worker([&] {
    while (auto i = work.Take()) {
      holding = static_cast<int>(*i);
      while (!release) std::this_thread::yield();
      release = false;
    }
  });
  ASSERT_TRUE(work.Offer(0));
  std::atomic<bool> second_done{false};
  std::thread feeder([&] {
    EXPECT_TRUE(work.Offer(1));
    second_done = true;
  });
  while (holding != 0) std::this_thread::yield();
  // The worker holds item 0; item 1 waits for it, however long it takes.
  for (int k = 0; k < 1000; ++k) std::this_thread::yield();
  EXPECT_FALSE(second_done.load());
  release = true;
  feeder.join();
  EXPECT_TRUE(second_done.load());
  while (holding != 1) std::this_thread::yield();
  work.Close();
  release = true;
  worker.join();
}

TEST(HandOff, TheFirstErrorWinsAndEndsTheWaitingOffer) {
  for (Waiting waiting : kBothWaitings) {
    SCOPED_TRACE(NameOf(waiting));
    HandOff work(waiting);
    const Error first = NewError("primeiro");
    PendingOffer offer(work, 7, nullptr);
    work.Fail(first);
    work.Fail(NewError("segundo"));  // dropped
    ASSERT_TRUE(offer.Returned()) << "the error did not end the offer";
    EXPECT_FALSE(offer.accepted());
    EXPECT_EQ(work.FirstError(), first);
    EXPECT_FALSE(work.Offer(8)) << "an error in the slot refuses every later offer";
    work.Close();
    EXPECT_EQ(work.Take(), std::nullopt) << "a refused offer leaves nothing behind";
  }
}

TEST(HandOff, AnEndedContextWithdrawsTheOffer) {
  for (Waiting waiting : kBothWaitings) {
    SCOPED_TRACE(NameOf(waiting));
    HandOff work(waiting);
    auto ctx = Context::WithCancel(Context::Background());
    PendingOffer offer(work, 3, ctx.get());
    ctx->Cancel();
    ASSERT_TRUE(offer.Returned()) << "the ended context did not end the offer";
    EXPECT_FALSE(offer.accepted());
    EXPECT_FALSE(work.Offer(4, ctx.get())) << "an ended context refuses at once";
    EXPECT_EQ(work.FirstError(), nullptr) << "an ended context is not an error of the slot";
  }
}

// Many workers fail at once while the feeder offers: exactly one error is
// kept, the feeder stops, and nobody waits for anybody.
TEST(HandOff, RacingFailuresKeepExactlyOne) {
  HandOff work(Waiting::kWatchFirst);
  std::vector<Error> errors;
  for (int w = 0; w < 8; ++w) errors.push_back(NewError("erro " + std::to_string(w)));
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      while (auto i = work.Take()) {
        if (*i >= 100) work.Fail(errors[static_cast<size_t>(w)]);
      }
    });
  }
  size_t offered = 0;
  while (work.Offer(offered)) ++offered;
  work.Close();
  for (auto& w : workers) w.join();
  EXPECT_GE(offered, 100u);
  const Error kept = work.FirstError();
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(std::find(errors.begin(), errors.end(), kept), errors.end());
}

}  // namespace
}  // namespace qm::plat
