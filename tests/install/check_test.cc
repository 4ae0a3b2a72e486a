// Local verification against a real folder: which objects become jobs, what
// is finished on the spot, and how the phase reports and fails.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/install/internal.h"
#include "platform/files.h"
#include "tests/install/install_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/held_open.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"

namespace qm::install {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::MirrorSpec;
using test::ReadFileText;
using test::WriteFileText;
using test_util::Exists;
using test_util::kChunk;
using test_util::OptionsFor;
using test_util::WaitForPause;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Three objects of 65536, 65536 and 18928 bytes.
const std::string& BigContent() {
  // Built on first call, so the namespace-scope constant kBig0 can call this during static
  // initialization without depending on initialization order.
  static const std::string content = Bytes(150000, 1);
  return content;
}

// XOR with a nonzero value always changes the byte and keeps the length, so exactly one object
// stops matching its hash. `at` must be below s.size(); flipping the same position twice restores
// the original.
std::string Flipped(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5a);
  return s;
}

// The files of every single-file case, by index.
enum : size_t { kBig = 0, kOnce = 1, kBrask = 2, kEmpty = 3 };

// The order of the entries must match kBig, kOnce, kBrask and kEmpty, because the cases pick their
// file by that index.
MirrorSpec FourFiles() {
  MirrorSpec layout;
  layout.chunk_size = kChunk;
  layout.files = {{"data/big.bin", BigContent()},
                  {"once.dat", Bytes(1000, 2), /*once=*/true},
                  {"state/brask.dat", Bytes(500, 3)},
                  {"empty.txt", ""}};
  // Must equal the path of the kBrask entry, otherwise the Brask cases would be checking an
  // ordinary file.
  layout.brask_state = "state/brask.dat";
  return layout;
}

struct FileCase {
  std::string name;
  size_t file;
  // Prepares the installation folder; `final` and `temp` are the file's
  // finished and temporary paths.
  std::function<void(const fs::path& final, const fs::path& temp)> setup;
  // Positions within this file's own object list, in the order checkFile is expected to return
  // them; the comparison is order-sensitive.
  std::vector<size_t> jobs;  // object indexes
  // True when the missing bytes are to go into the `.qmdl` file, which is then also the expected
  // target; false when the target is the final path.
  bool temp;
  // True in the cases where checkFile finished the file itself by moving or shortening it. Files
  // that still have jobs are expected to come back false here; the whole-phase test further down
  // expects the flag set for them once check() returns.
  bool rewrite;
  // In the case table `{}` means the file must be absent, while "" means it must exist and be
  // empty, as in EmptyFilePresent.
  std::optional<std::string> finalAfter;  // nullopt: absent afterwards
  std::optional<std::string> tempAfter;   // nullopt: absent afterwards
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is shown by its name
// instead of as the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class CheckFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(CheckFileTest, Outcome) {
  const FileCase& c = GetParam();
  test::ServedDir dir;
  Options opts = OptionsFor(test_util::LoadedOf(FourFiles()), dir.path());
  // Refers into the manifest owned by opts. The state is later compared with it by address, so a
  // copy here would make that check fail.
  const manifest::File& f = opts.Loaded->M.Files[c.file];
  const fs::path final = dir.path() / f.Path;
  const fs::path temp = final.string() + ".qmdl";
  c.setup(final, temp);

  // Starts at 7 rather than 0 to show that checkFile adds to the shared counter instead of
  // overwriting it: big.bin must leave 150007.
  std::atomic<int64_t> checked{7};
  auto r = checkFile(c.file, checked, opts);
  ASSERT_TRUE(r) << plat::MessageOf(r.error());

  const fileState& st = *r->state;
  EXPECT_EQ(st.f, &f);
  EXPECT_EQ(st.final, final.string());
  EXPECT_EQ(st.target, c.temp ? temp.string() : final.string());
  EXPECT_EQ(st.temp, c.temp);
  EXPECT_EQ(st.rewrite, c.rewrite);
  EXPECT_FALSE(st.fh.IsOpen());
  std::vector<size_t> jobObjects;
  const std::vector<manifest::Object> objects = opts.Loaded->M.Objects(c.file);
  for (const job& j : r->jobs) {
    EXPECT_EQ(j.file, static_cast<int64_t>(c.file));
    // Offsets are unique within a file, so they identify the object: a job at offset 65536 of
    // big.bin maps to index 1. The assertion below must come before `at` is dereferenced.
    auto at = std::find_if(objects.begin(), objects.end(),
                           [&](const manifest::Object& o) { return o.Offset == j.obj.Offset; });
    ASSERT_NE(at, objects.end());
    EXPECT_EQ(j.obj.Hash, at->Hash);
    EXPECT_EQ(j.obj.Size, at->Size);
    jobObjects.push_back(static_cast<size_t>(at - objects.begin()));
  }
  EXPECT_THAT(jobObjects, ElementsAreArray(c.jobs));
  // Whatever was found, the file is accounted for exactly once.
  EXPECT_EQ(checked.load(), 7 + f.Size);

  if (c.finalAfter) {
    EXPECT_EQ(ReadFileText(final), *c.finalAfter);
  } else {
    EXPECT_FALSE(Exists(final));
  }
  if (c.tempAfter) {
    EXPECT_EQ(ReadFileText(temp), *c.tempAfter);
  } else {
    EXPECT_FALSE(Exists(temp));
  }
}

auto Nothing() {
  return [](const fs::path&, const fs::path&) {};
}
auto FinalHolds(std::string content) {
  // Captures by value because the parameter is gone by the time the test body calls the stored
  // function.
  return [content](const fs::path& final, const fs::path&) { WriteFileText(final, content); };
}
auto TempHolds(std::string content) {
  return [content](const fs::path&, const fs::path& temp) { WriteFileText(temp, content); };
}
auto BothHold(std::string finalContent, std::string tempContent) {
  return [=](const fs::path& final, const fs::path& temp) {
    WriteFileText(final, finalContent);
    WriteFileText(temp, tempContent);
  };
}

// Exactly the first object, so as a partial temporary file it leaves objects 1 and 2 to fetch.
const std::string kBig0 = BigContent().substr(0, kChunk);
const std::string kOther = "not the manifest's content";

// Columns follow FileCase: name, file, setup, jobs, temp, rewrite, finalAfter, tempAfter. The
// objects of big.bin cover bytes 0 to 65535, 65536 to 131071 and 131072 to 149999. So a flip at
// 70000 yields job 1, a flip at 140000 yields job 2, and flips at 3 and 149999 yield 0 and 2. A
// file cut to 100000 bytes ends inside object 1, so 1 and 2 are both needed. Surplus bytes after
// intact content cost no job: the file is shortened and flagged as rewritten.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFileTest,
    ::testing::Values(
        FileCase{"MissingWithoutTemp", kBig, Nothing(), {0, 1, 2}, true, false, {}, {}},
        FileCase{"MissingWithCompleteTemp",
                 kBig,
                 TempHolds(BigContent()),
                 {},
                 false,
                 true,
                 BigContent(),
                 {}},
        FileCase{"MissingWithOverlongTemp",
                 kBig,
                 TempHolds(BigContent() + "xy"),
                 {},
                 false,
                 true,
                 BigContent(),
                 {}},
        FileCase{"MissingWithPartialTemp", kBig, TempHolds(kBig0), {1, 2}, true, false, {}, kBig0},
        FileCase{"MissingWithDamagedTemp",
                 kBig,
                 TempHolds(Flipped(BigContent(), 70000)),
                 {1},
                 true,
                 false,
                 {},
                 Flipped(BigContent(), 70000)},
        FileCase{
            "PresentIntact", kBig, FinalHolds(BigContent()), {}, false, false, BigContent(), {}},
        FileCase{"PresentOneByteLong",
                 kBig,
                 FinalHolds(BigContent() + "x"),
                 {},
                 false,
                 true,
                 BigContent(),
                 {}},
        FileCase{"PresentShort",
                 kBig,
                 FinalHolds(BigContent().substr(0, 100000)),
                 {1, 2},
                 false,
                 false,
                 BigContent().substr(0, 100000),
                 {}},
        FileCase{"PresentIntactStaleTempRemoved",
                 kBig,
                 BothHold(BigContent(), "stale"),
                 {},
                 false,
                 false,
                 BigContent(),
                 {}},
        FileCase{"PresentDamagedStaleTempRemoved",
                 kBig,
                 BothHold(Flipped(BigContent(), 140000), BigContent()),
                 {2},
                 false,
                 false,
                 Flipped(BigContent(), 140000),
                 {}},
        FileCase{"PresentDamagedFirstAndLast",
                 kBig,
                 FinalHolds(Flipped(Flipped(BigContent(), 3), 149999)),
                 {0, 2},
                 false,
                 false,
                 Flipped(Flipped(BigContent(), 3), 149999),
                 {}},
        FileCase{
            "OncePresentWithOtherContent", kOnce, FinalHolds(kOther), {}, false, false, kOther, {}},
        FileCase{"OnceMissing", kOnce, Nothing(), {0}, true, false, {}, {}},
        FileCase{"BraskStatePresentLeftAlone",
                 kBrask,
                 BothHold(kOther, "stale"),
                 {},
                 false,
                 false,
                 kOther,
                 {}},
        FileCase{"BraskStateMissingLeftToReset", kBrask, Nothing(), {}, false, false, {}, {}},
        FileCase{"EmptyFileMissing", kEmpty, Nothing(), {0}, true, false, {}, {}},
        FileCase{"EmptyFilePresent", kEmpty, FinalHolds(""), {}, false, false, "", {}}),
    [](const auto& info) { return info.param.name; });

TEST(CheckFile, FolderWhereFileExpected) {
  test::ServedDir dir;
  Options opts = OptionsFor(test_util::LoadedOf(FourFiles()), dir.path());
  fs::create_directories(dir.path() / "data/big.bin");
  WriteFileText(dir.path() / "data/big.bin.qmdl", "stale");
  std::atomic<int64_t> checked{0};

  auto r = checkFile(kBig, checked, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(plat::MessageOf(r.error()), "data/big.bin é uma pasta, esperado arquivo");
  // The stale temporary file is gone even though the call failed.
  EXPECT_FALSE(Exists(dir.path() / "data/big.bin.qmdl"));
}

TEST(CheckFile, QueryFailureOtherThanMissingIsReturned) {
  test::ServedDir dir;
  Options opts = OptionsFor(test_util::LoadedOf(FourFiles()), dir.path());
  // With a regular file in place of the parent folder, stat fails with ENOTDIR instead of ENOENT.
  // That must surface as an error and not be treated as a missing file, which would produce jobs.
  WriteFileText(dir.path() / "data", "a file where the folder should be");
  std::atomic<int64_t> checked{0};

  auto r = checkFile(kBig, checked, opts);
  ASSERT_FALSE(r);
  auto pe = plat::As<plat::PathError>(r.error());
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->op(), "stat");
  EXPECT_TRUE(plat::FirstErrnoIs(r.error(), ENOTDIR));
  EXPECT_EQ(plat::MessageOf(r.error()),
            "stat " + (dir.path() / "data/big.bin").string() + ": not a directory");
}

TEST(BadObjects, UnreadableFileCountsWholeSizeAtOnce) {
  test::ServedDir dir;
  manifest::Manifest m = test::BuildManifest(FourFiles());
  std::atomic<int64_t> checked{0};
  // The path does not exist, so nothing can be hashed: all three objects are bad, and the counter
  // still advances by the last argument, the size of the file.
  auto bad = badObjects((dir.path() / "nothing").string(), m.Objects(kBig), checked, 150000);
  EXPECT_THAT(bad, ElementsAre(0, 1, 2));
  EXPECT_EQ(checked.load(), 150000);
}

// --- the whole phase ---

struct CheckRun {
  test::ServedDir dir;
  Options opts;
  std::mutex mu;
  std::condition_variable reported;
  std::vector<Progress> reports;

  explicit CheckRun(const MirrorSpec& layout) {
    opts = OptionsFor(test_util::LoadedOf(layout), dir.path());
    // Captures `this`, so the CheckRun must outlive the phase. The lock is needed because a test
    // may read the reports from its own thread while check() runs on another.
    opts.Progress = [this](const Progress& p) {
      std::lock_guard lock(mu);
      reports.push_back(p);
      reported.notify_all();
    };
  }
  // Returns a copy taken under the lock, so the caller can inspect it while more reports arrive.
  std::vector<Progress> Reports() {
    std::lock_guard lock(mu);
    return reports;
  }
  // The predicate also counts reports that came in before the call. After ten seconds it returns
  // false, so a missing report fails the test instead of hanging it.
  bool WaitForReports(size_t n) {
    std::unique_lock lock(mu);
    return reported.wait_for(lock, std::chrono::seconds(10), [&] { return reports.size() >= n; });
  }
  plat::Expected<CheckOutput> Run(const plat::ContextPtr& ctx = plat::Context::Background()) {
    return check(ctx, opts);
  }
};

TEST(Check, NoFilesNoReport) {
  test::ScopedFakeClock clock;
  CheckRun run(MirrorSpec{});
  auto r = run.Run();
  ASSERT_TRUE(r);
  EXPECT_THAT(r->states, IsEmpty());
  EXPECT_THAT(r->jobs, IsEmpty());
  EXPECT_THAT(run.reports, IsEmpty());
}

TEST(Check, JobsLargestFirstEqualSizesKeepFileThenObjectOrder) {
  MirrorSpec layout;
  layout.files = {{"small.txt", Bytes(1000, 1)},
                  {"big.bin", Bytes(150000, 2)},      // 65536, 65536, 18928
                  {"even.bin", Bytes(2 * 65536, 3)},  // 65536, 65536
                  {"kept.txt", Bytes(300, 4)}};
  // Enough equal jobs that an unstable sort would shuffle them.
  constexpr int kEqual = 40;
  for (int i = 0; i < kEqual; ++i) {
    layout.files.push_back({"eq/" + std::to_string(i), Bytes(100, 10 + i)});
  }
  CheckRun run(layout);
  WriteFileText(run.dir.path() / "kept.txt", Bytes(300, 4));

  auto r = run.Run();
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  using At = std::pair<int64_t, int64_t>;  // file, offset
  // Four jobs of 65536 bytes come first, by file and then offset, followed by the 18928-byte tail
  // of big.bin and the 1000 bytes of small.txt. kept.txt is intact on disk and adds none. The
  // 100-byte files follow from index 4 on.
  std::vector<At> want = {{1, 0}, {1, 65536}, {2, 0}, {2, 65536}, {1, 131072}, {0, 0}};
  for (int i = 0; i < kEqual; ++i) want.push_back({4 + i, 0});
  std::vector<At> order;
  for (const job& j : r->jobs) order.emplace_back(j.file, j.obj.Offset);
  EXPECT_THAT(order, ElementsAreArray(want));

  ASSERT_EQ(r->states.size(), 4u + kEqual);
  // Expected job counts of small.txt, big.bin, even.bin, kept.txt and eq/0. States stay in
  // manifest order although jobs are sorted by size, and `left` starts equal to `jobs`.
  const int64_t wantJobs[] = {1, 3, 2, 0, 1};
  for (size_t i = 0; i < 5; ++i) {
    const fileState& st = *r->states[i];
    EXPECT_EQ(st.f, &run.opts.Loaded->M.Files[i]) << i;
    EXPECT_EQ(st.jobs, wantJobs[i]) << i;
    EXPECT_EQ(st.left.load(), wantJobs[i]) << i;
    EXPECT_EQ(st.rewrite, wantJobs[i] > 0) << i;
  }
}

TEST(CheckOrder, LargestFirstEqualSizesInManifestOrder) {
  struct Case {
    std::vector<int64_t> sizes;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{5}, {0}},
      {{1, 2, 3}, {2, 1, 0}},  // the largest last in the manifest goes first
      {{7, 0, 7, 9, 0, 7}, {3, 0, 2, 5, 1, 4}},
  };
  for (const Case& c : cases) {
    std::vector<manifest::File> files(c.sizes.size());
    // Sizes alone are set, so the order can depend on nothing but size and position. For 7, 0, 7,
    // 9, 0, 7 the 9 at index 3 leads, then the sevens at 0, 2 and 5, then the zeros at 1 and 4.
    for (size_t i = 0; i < files.size(); ++i) files[i].Size = c.sizes[i];
    EXPECT_THAT(checkOrder(files), ElementsAreArray(c.want)) << ::testing::PrintToString(c.sizes);
  }
}

// Two held files keep both workers busy: the files dealt first are the two
// largest, so the small file between them in the manifest waits.
TEST(Check, WorkersTakeTheLargestFilesFirst) {
  MirrorSpec layout;
  layout.files = {
      {"held-small", Bytes(100, 1)}, {"s.bin", Bytes(10, 2)}, {"held-big", Bytes(1000, 3)}};
  CheckRun run(layout);
  WriteFileText(run.dir.path() / "held-small", "damaged");
  WriteFileText(run.dir.path() / "held-big", "damaged");
  // A complete temporary file needs no download, so its move to s.bin is the visible sign that a
  // worker has taken this file.
  WriteFileText(run.dir.path() / "s.bin.qmdl", Bytes(10, 2));
  test::HeldOpen small(run.dir.path() / "held-small");
  if (!small.ok()) GTEST_SKIP() << small.why();
  test::HeldOpen big(run.dir.path() / "held-big");
  if (!big.ok()) GTEST_SKIP() << big.why();

  std::optional<plat::Expected<CheckOutput>> got;
  std::thread checking([&] { got = run.Run(); });
  // Stored rather than asserted at once: an ASSERT returning here would destroy a joinable
  // std::thread, which terminates the program. The files must also be released before the join, or
  // the workers would stay blocked.
  const bool bothHeld =
      big.WaitHeld(std::chrono::seconds(10)) && small.WaitHeld(std::chrono::seconds(10));
  // In manifest order s.bin would be moved into place before held-big is
  // taken; largest first, it is not dealt while both workers are held.
  const bool movedEarly = Exists(run.dir.path() / "s.bin");
  big.Release();
  small.Release();
  checking.join();

  EXPECT_TRUE(bothHeld);
  EXPECT_FALSE(movedEarly);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << plat::MessageOf(got->error());
  EXPECT_TRUE(Exists(run.dir.path() / "s.bin"));
  ASSERT_EQ((*got)->states.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*got)->states[i]->f, &run.opts.Loaded->M.Files[i]);
  // One job for each damaged file; s.bin was completed by the move.
  EXPECT_EQ((*got)->jobs.size(), 2u);
}

TEST(Check, CancelledBeforeStartHandsOutNothing) {
  MirrorSpec layout;
  layout.files = {{"a.bin", Bytes(5000, 1)}};
  CheckRun run(layout);
  WriteFileText(run.dir.path() / "a.bin.qmdl", Bytes(5000, 1));  // would be moved into place
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  ctx->Cancel();

  auto r = run.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(plat::Is(r.error(), plat::ErrCanceled));
  // The temporary file still has its own name, which shows that no worker processed it.
  EXPECT_TRUE(Exists(run.dir.path() / "a.bin.qmdl"));
  EXPECT_FALSE(Exists(run.dir.path() / "a.bin"));
}

TEST(Check, WorkerErrorEndsThePhase) {
  MirrorSpec layout;
  for (int i = 0; i < 6; ++i) layout.files.push_back({"f" + std::to_string(i), Bytes(100, i)});
  CheckRun run(layout);
  // The other five files are simply missing and would yield jobs, so the folder at f2 is the one
  // cause of failure.
  fs::create_directories(run.dir.path() / "f2");

  auto r = run.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(plat::MessageOf(r.error()), "f2 é uma pasta, esperado arquivo");
}

// Waits until the `n`-th wait on the clock has begun and is still running.

// A file whose opening is held keeps its worker in the open call until the
// test lets it go, so the phase lasts as long as the test says.
TEST(Check, ReportsOnlyOnTicksOfItsClock) {
  test::ScopedFakeClock clock;
  MirrorSpec layout;
  layout.files = {{"a.bin", Bytes(1000, 1)}, {"held", Bytes(10, 2)}, {"c.bin", Bytes(500, 3)}};
  CheckRun run(layout);
  WriteFileText(run.dir.path() / "a.bin", Bytes(1000, 1));
  WriteFileText(run.dir.path() / "c.bin", Bytes(500, 3));
  WriteFileText(run.dir.path() / "held", "damaged");
  test::HeldOpen held(run.dir.path() / "held");
  if (!held.ok()) GTEST_SKIP() << held.why();

  std::optional<plat::Expected<CheckOutput>> got;
  std::thread checking([&] { got = run.Run(); });

  WaitForPause(*clock, 1);
  EXPECT_THAT(run.Reports(), IsEmpty());  // nothing at the start
  // Tick until the report shows the two ordinary files done.
  size_t ticks = 0;
  bool sawBothDone = false;
  while (!sawBothDone && ticks < 500) {
    // The phase must be waiting on the clock again before time is advanced, so that each advance
    // of 200 ms produces one report.
    WaitForPause(*clock, ticks + 1);
    clock->Advance(std::chrono::milliseconds(200));
    ++ticks;
    // Leaves the loop instead of asserting, because the checking thread must still be released and
    // joined below.
    if (!run.WaitForReports(ticks)) break;
    sawBothDone = run.Reports().back().FilesDone == 2;
  }
  EXPECT_TRUE(held.WaitHeld(std::chrono::seconds(10)));
  held.Release();  // lets the held worker go on
  checking.join();
  ASSERT_TRUE(sawBothDone);

  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << plat::MessageOf(got->error());
  EXPECT_EQ((*got)->jobs.size(), 1u);
  std::vector<Progress> reports = run.Reports();
  EXPECT_EQ(reports.size(), ticks);  // one per tick, nothing at the end
  for (const Progress& p : reports) {
    EXPECT_EQ(p.Phase, PhaseCheck);
    // 1000 + 10 + 500 bytes, the held file included.
    EXPECT_EQ(p.Total, 1510);
    EXPECT_EQ(p.FilesTotal, 3);
    EXPECT_EQ(p.Speed, 0);
    EXPECT_EQ(p.ETA.count(), 0);
    EXPECT_TRUE(p.Current.empty());
    EXPECT_EQ(p.Repaired, 0);
    EXPECT_EQ(p.DownloadSize, 0);
  }
  // 1000 + 500: the last report was made while the held file was still blocked, so its 10 bytes
  // are not in it.
  EXPECT_EQ(reports.back().Done, 1500);
}

// Cancellation noticed only after every file was handed out still wins over
// the finished verification.
TEST(Check, CancelledAfterLastHandOffReturnsCancellation) {
  MirrorSpec layout;
  // The held file is the larger one, so it is dealt first.
  layout.files = {{"held", Bytes(5000, 1)}, {"a.bin", Bytes(10, 2)}};
  CheckRun run(layout);
  WriteFileText(run.dir.path() / "held", "damaged");
  test::HeldOpen held(run.dir.path() / "held");
  if (!held.ok()) GTEST_SKIP() << held.why();
  WriteFileText(run.dir.path() / "a.bin.qmdl", Bytes(10, 2));
  auto ctx = plat::Context::WithCancel(plat::Context::Background());

  std::optional<plat::Expected<CheckOutput>> got;
  std::thread checking([&] { got = run.Run(ctx); });
  // a.bin is moved into place once the second (last) index was taken.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls in real time with a limit, so a phase that never moves the file ends in the assertion
  // after the join.
  while (!Exists(run.dir.path() / "a.bin") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The other worker is still held in its open call, so the phase cannot have finished when the
  // cancellation arrives.
  ctx->Cancel();
  EXPECT_TRUE(held.WaitHeld(std::chrono::seconds(10)));
  held.Release();
  checking.join();

  ASSERT_TRUE(Exists(run.dir.path() / "a.bin"));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(plat::Is(got->error(), plat::ErrCanceled));
}

}  // namespace
}  // namespace qm::install
