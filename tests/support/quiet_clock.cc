#include "tests/support/quiet_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::test {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the process must stay quiet before the time moves, and how often
// it is looked at meanwhile (at least kLeastLooks times). The window is
// longer than the waits that the kernel times itself on the loopback (a
// delayed acknowledgement holds a small write for 40 ms), after which a
// thread wakes without the clock.
constexpr auto kQuietWindow = 50ms;
constexpr auto kLookEvery = 1ms;
constexpr int kLeastLooks = 10;
// Waits shorter than this are passed, not aimed at.
constexpr plat::Duration kShortestAimedWait = 300ms;
constexpr plat::Duration kShortestStep = 1ms;

// The state letter of thread `tid` of this process ('R', 'S', 'D'...), or
// 0 when the thread is gone.
char ThreadState(const std::string& tid) {
  const std::string path = "/proc/self/task/" + tid + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view stat(buf, static_cast<size_t>(n));
  // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Asleep, or on its way out: a zombie or dead thread does nothing more.
bool Sleeps(char state) { return state == 'S' || state == 'Z' || state == 'X' || state == 0; }

}  // namespace

bool OtherThreadsAsleep() {
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string tid = entry.path().filename().string();
    if (tid != self && !Sleeps(ThreadState(tid))) return false;
  }
  return !ec;
}

QuietClockDriver::QuietClockDriver(FakeClock& clock, plat::Duration longest_step, bool held)
    : clock_(clock), longest_step_(longest_step), held_(held), thread_([this] { Drive(); }) {}

QuietClockDriver::~QuietClockDriver() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void QuietClockDriver::Hold() {
  {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  std::lock_guard step_done(step_mu_);  // a step under way ends first
}

void QuietClockDriver::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool QuietClockDriver::Holding() {
  std::lock_guard lock(mu_);
  return held_ || stop_;
}

void QuietClockDriver::Drive() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !held_; });
      if (stop_) return;
    }
    if (StaysQuiet()) {
      std::lock_guard stepping(step_mu_);
      if (Holding()) continue;
      clock_.Advance(NextStep());
      steps_.fetch_add(1);
    } else {
      std::this_thread::sleep_for(kLookEvery);
    }
  }
}

plat::Duration QuietClockDriver::NextStep() {
  const std::optional<plat::TimePoint> next = clock_.NextDeadline(kShortestAimedWait);
  if (!next) return longest_step_;
  return std::clamp<plat::Duration>(*next - clock_.Now(), kShortestStep, longest_step_);
}

bool QuietClockDriver::StaysQuiet() {
  const auto until = steady_clock::now() + kQuietWindow;
  for (int looks = 0; looks < kLeastLooks || steady_clock::now() < until; ++looks) {
    if (Holding() || !OtherThreadsAsleep()) return false;
    std::this_thread::sleep_for(kLookEvery);
  }
  return true;
}

}  // namespace qm::test
