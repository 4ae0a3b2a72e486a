// The mirror ranking and the back-off table.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/install/internal.h"

namespace qm::install {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Urls(int n) {
  std::vector<std::string> urls;
  for (int i = 0; i < n; ++i) urls.push_back("http://m" + std::to_string(i) + "/");
  return urls;
}

struct PickCase {
  std::string name;
  int mirrors;
  std::vector<int> failures;  // mirror indexes to fail, in order
  std::vector<int> oks;       // then mirror indexes to ok
  // -1 excludes nothing.
  int exclude;
  // -1 is the expected answer when there are no mirrors to pick from.
  int want;
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class PickTest : public ::testing::TestWithParam<PickCase> {};

// All failures are recorded before the first ok, so each row describes final counts rather than a
// mixed history.
TEST_P(PickTest, ChoosesTheMirrorWithTheFewestFailures) {
  const PickCase& c = GetParam();
  mirrorPicker picker(Urls(c.mirrors));
  for (int i : c.failures) picker.fail(i);
  for (int i : c.oks) picker.ok(i);
  EXPECT_EQ(picker.pick(c.exclude), c.want);
}

// For example, failures {1, 1, 2, 2, 2} give counts 0, 2, 3; with mirror 0 excluded, mirror 1
// wins. With two mirrors and counts 1, 0, excluding mirror 1 gives mirror 0 despite its failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickTest,
    ::testing::Values(PickCase{"equal_counts_none_excluded", 3, {}, {}, -1, 0},
                      PickCase{"equal_counts_first_excluded", 3, {}, {}, 0, 1},
                      PickCase{"equal_counts_middle_excluded", 3, {}, {}, 1, 0},
                      PickCase{"only_mirror_even_when_excluded", 1, {0, 0}, {}, 0, 0},
                      PickCase{"empty_list", 0, {}, {}, -1, -1},
                      PickCase{"fewest_failures_wins", 3, {0, 1, 1}, {}, -1, 2},
                      PickCase{"tie_goes_to_lowest_index", 3, {0}, {}, -1, 1},
                      PickCase{"excluded_best_gives_next_best", 3, {1, 1, 2, 2, 2}, {}, 0, 1},
                      PickCase{"ok_takes_a_failure_off", 2, {0, 0, 1}, {0, 0}, -1, 0},
                      PickCase{"ok_never_goes_below_zero", 2, {1}, {0, 0, 0}, -1, 0},
                      PickCase{"two_mirrors_alternate_on_exclude", 2, {0}, {}, 1, 0}),
    [](const auto& info) { return info.param.name; });

TEST(MirrorPickerTest, CountsAreKeptPerMirror) {
  mirrorPicker picker(Urls(2));
  picker.fail(0);
  picker.fail(0);
  // An ok on a mirror without failures leaves its count at 0.
  picker.ok(1);
  EXPECT_EQ(picker.fails(0), 2);
  EXPECT_EQ(picker.fails(1), 0);
  picker.ok(0);
  EXPECT_EQ(picker.fails(0), 1);
  EXPECT_EQ(picker.url(1), "http://m1/");
}

TEST(MirrorPickerTest, SharedByManyWorkers) {
  mirrorPicker picker(Urls(3));
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int k = 0; k < 1000; ++k) {
        // Each worker excludes a valid index, and three mirrors always leave one to pick, so m is
        // a usable index.
        int m = picker.pick(w % 3);
        picker.fail(m);
        // Each ok follows its own fail, so the count is at least 1 here and the floor at zero
        // cannot hide a lost update.
        picker.ok(m);
      }
    });
  }
  for (auto& t : workers) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(picker.fails(i), 0);
}

// The pause doubles from 500 ms; index 5 would give 16 s and is held at 15.
TEST(BackoffTest, GrowsToFifteenSecondsAndStaysThere) {
  const std::vector<Duration> want = {500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s};
  Duration sum{0};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(backoff(static_cast<int>(i)), want[i]) << "attempt index " << i;
    // 0.5 + 1 + 2 + 4 + 8 + 15 + 15 + 15 = 60.5 s, over as many attempts as the default Retries.
    if (i < 8) sum += backoff(static_cast<int>(i));
  }
  EXPECT_EQ(sum, 60500ms) << "the pauses of 8 failed attempts";
  // Doubling a thousand times would overflow, so the cap must hold for large indexes too.
  EXPECT_EQ(backoff(1000), 15s);
}

}  // namespace
}  // namespace qm::install
