// A clock that moves only when the test says so, for the throttle tests.
#ifndef QM_TESTS_CLI_FAKE_CLOCK_H_
#define QM_TESTS_CLI_FAKE_CLOCK_H_

#include <functional>
#include <memory>

#include "platform/clock.h"

namespace qm::cli {

class FakeClock : public plat::Clock {
 public:
  plat::TimePoint Now() override { return now_; }
  bool WaitUntil(const plat::Context*, plat::TimePoint) override { return true; }
  std::unique_ptr<plat::Timer> AfterFunc(plat::Duration, std::function<void()>) override {
    return nullptr;
  }
  void Advance(plat::Duration d) { now_ += d; }

 private:
  plat::TimePoint now_{std::chrono::hours(1000)};
};

// Installs a FakeClock for the lifetime of the object.
class ScopedFakeClock {
 public:
  ScopedFakeClock() { plat::SetClockForTesting(&clock_); }
  ~ScopedFakeClock() { plat::SetClockForTesting(nullptr); }
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
};

}  // namespace qm::cli

#endif  // QM_TESTS_CLI_FAKE_CLOCK_H_
