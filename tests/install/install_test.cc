// Whole installs and repairs against a real mirror on 127.0.0.1 and a real
// folder: the free-space rule, the finishing steps, the reports and the
// manifest's folders.
#include "core/install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>

#include "core/install/internal.h"
#include "platform/gofmt.h"
#include "tests/install/install_test_util.h"
#include "tests/support/fault_server.h"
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
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 64 << 20 is 67108864 bytes. The space tests add it to the built bytes, so a changed reserve in
// the installer shows up here as an off-by-some need.
constexpr int64_t kMargin = 64 << 20;

// Two chunked files, a small one and the patcher state.
MirrorSpec GameSpec() {
  // With 65536-byte pieces, game.exe splits into 65536 + 65536 + 18928 and a.pak into 65536 +
  // 4464. The tests below damage or reuse single pieces on the strength of these sizes.
  MirrorSpec layout;
  layout.files = {{"bin/game.exe", Bytes(150000, 1)},
                  {"data/a.pak", Bytes(70000, 2)},
                  {"readme.txt", Bytes(400, 3)},
                  {"brask/state.ini", Bytes(120, 4)}};
  // Marks the fourth file as the patcher state, which the tests expect to be replaced after the
  // others and left out of the progress totals.
  layout.brask_state = "brask/state.ini";
  return layout;
}
// 220400 bytes. The space need and the reported totals use this number, while the result's
// Downloaded also counts the 120 state bytes.
constexpr int64_t kGameBuilt = 150000 + 70000 + 400;  // every file but the state file

// A mirror served over HTTP and an installation folder that does not exist yet.
struct Site : test_util::ServedGame {
  std::vector<Progress> reports;
  // Guards logs: the Log callback appends under it, and a test that reads logs takes it too.
  std::mutex logMu;
  std::vector<std::string> logs;
  // Counted only by the stub that Opts installs when it gets a free value, so a zero here proves
  // something only in tests that pass one.
  int freeSpaceCalls = 0;
  std::string freeSpacePath;

  using ServedGame::ServedGame;

  // The reference points into layout and lives as long as the Site. An unknown path throws, so a
  // mistyped name ends the test instead of comparing against empty content.
  const std::string& Content(std::string_view path) const {
    for (const auto& f : layout.files) {
      if (f.path == path) return f.content;
    }
    throw std::logic_error("no such file in the layout");
  }

  int ObjectRequests() const {
    int n = 0;
    for (const auto& r : server->Requests()) n += r.path.starts_with("/objects/") ? 1 : 0;
    return n;
  }

  // The callbacks capture this, so the Site must outlive the Install call that uses the options.
  // Without a free value FreeSpace stays unset and the installer falls back on its own way of
  // finding the room.
  Options Opts(std::optional<int64_t> free = std::nullopt) {
    Options opts;
    opts.Dir = game.string();
    opts.Loaded = std::make_shared<const fetch::Loaded>(loaded);
    opts.Progress = [this](const Progress& p) { reports.push_back(p); };
    opts.Log = [this](std::string_view format, std::span<const plat::FmtArg> args) {
      std::lock_guard lock(logMu);
      logs.push_back(plat::Format(format, args));
    };
    if (free) {
      // The number is copied into the callback because the parameter is gone once Opts returns.
      opts.FreeSpace = [this, n = *free](const std::string& path) -> plat::Expected<int64_t> {
        ++freeSpaceCalls;
        freeSpacePath = path;
        return n;
      };
    }
    return opts;
  }

  // The reports after the verification phase, which reports on its own clock.
  std::vector<Progress> LateReports() const {
    std::vector<Progress> out;
    for (const Progress& p : reports) {
      if (p.Phase != PhaseCheck) out.push_back(p);
    }
    return out;
  }

  // No ".qmdl" anywhere in the folder.
  bool NoTempFiles() const {
    // The iterator throws when the folder does not exist, so call this only after an install that
    // made it.
    for (const auto& e : fs::recursive_directory_iterator(game)) {
      // extension() gives only the last suffix, so "game.exe.qmdl" is caught as well.
      if (e.path().extension() == ".qmdl") return false;
    }
    return true;
  }

  // Compares every layout file byte for byte, the state file included, and goes on after a
  // mismatch so that one run names all the bad files.
  void ExpectAllInPlace() const {
    for (const auto& f : layout.files) {
      EXPECT_EQ(ReadFileText(game / f.path), f.content) << f.path;
    }
    EXPECT_TRUE(NoTempFiles());
  }
};

// --- defaults ---

struct DefaultsCase {
  std::string name;
  // Zero or less counts as not set. The manifest's value is then tried, and after it the built-in
  // 4.
  int64_t parallel;
  int64_t manifestParallel;
  Duration stall;
  int retries;
  int64_t wantParallel;
  Duration wantStall;
  int wantRetries;
};

void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }

class DefaultsTest : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(DefaultsTest, Filled) {
  const DefaultsCase& c = GetParam();
  MirrorSpec layout;
  layout.parallel = c.manifestParallel;
  Options opts = test_util::OptionsFor(test_util::LoadedOf(layout), "/nowhere");
  opts.Parallel = c.parallel;
  opts.StallTimeout = c.stall;
  opts.Retries = c.retries;

  Options filled = withDefaults(opts);
  EXPECT_EQ(filled.Parallel, c.wantParallel);
  EXPECT_EQ(filled.StallTimeout, c.wantStall);
  EXPECT_EQ(filled.Retries, c.wantRetries);
  EXPECT_TRUE(filled.Client);
  // ASSERT rather than EXPECT, since both callbacks are called just below and an empty one must
  // stop the test here.
  ASSERT_TRUE(filled.Progress);
  ASSERT_TRUE(filled.Log);
  filled.Progress(Progress{});  // callable, silent
  filled.Log("x %s", {});
  // Unlike Progress and Log, this callback is left unset when the caller gave none.
  EXPECT_FALSE(filled.FreeSpace);
  EXPECT_EQ(filled.Dir, "/nowhere");
  // Compares the pointers: the defaults must share the caller's loaded manifest, not carry another
  // one.
  EXPECT_EQ(filled.Loaded, opts.Loaded);
}

constexpr Duration k30s = std::chrono::seconds(30);
constexpr Duration k5s = std::chrono::seconds(5);

// The order is own value, then manifest value, then 4, with the winner held at 64. So (0, 6) gives
// 6, (-3, -1) gives 4 and (2, 8) gives 2. The huge values are 2^33 and 2^40, whose low 32 bits are
// all zero: narrowing them to 32 bits before the cap would turn them into "not set" instead of 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultsTest,
    ::testing::Values(DefaultsCase{"AllZero", 0, 0, Duration{0}, 0, 4, k30s, 8},
                      DefaultsCase{"ManifestParallel", 0, 6, Duration{0}, 0, 6, k30s, 8},
                      DefaultsCase{"NegativeLikeZero", -3, 6, Duration{0}, 0, 6, k30s, 8},
                      DefaultsCase{"NegativeManifestToo", -3, -1, Duration{0}, 0, 4, k30s, 8},
                      DefaultsCase{"OwnParallelWins", 2, 8, Duration{0}, 0, 2, k30s, 8},
                      DefaultsCase{"NonZeroKept", 1, 0, k5s, 3, 1, k5s, 3},
                      DefaultsCase{"HugeManifestParallelHeldAtCap", 0, int64_t{1} << 33,
                                   Duration{0}, 0, 64, k30s, 8},
                      DefaultsCase{"OwnParallelHeldAtCap", int64_t{1} << 40, 2, Duration{0}, 0, 64,
                                   k30s, 8},
                      DefaultsCase{"CapItselfKept", 64, 0, Duration{0}, 0, 64, k30s, 8}),
    [](const auto& info) { return info.param.name; });

TEST(Defaults, GivenClientKept) {
  Options opts = test_util::OptionsFor(test_util::LoadedOf(MirrorSpec{}), "/nowhere");
  opts.Client = fetch::NewClient();
  EXPECT_EQ(withDefaults(opts).Client, opts.Client);
}

// --- whole installs ---

MATCHER_P3(IsReport, phase, done, total, "") {
  // Besides the three arguments, the speed, time left, file counts, current name and download size
  // must all be zero or empty. Repaired is left out because it differs between runs, and the tests
  // check it on its own.
  return arg.Phase == phase && arg.Done == done && arg.Total == total && arg.Speed == 0 &&
         arg.ETA.count() == 0 && arg.FilesDone == 0 && arg.FilesTotal == 0 && arg.Current.empty() &&
         arg.DownloadSize == 0;
}

TEST(Install, MatchingFolderDownloadsNothing) {
  Site site(GameSpec());
  site.InstallAllLocally();

  // With zero bytes free any space check would refuse, so success together with zero calls shows
  // that an intact folder never reaches the check.
  auto r = Install(plat::Context::Background(), site.Opts(/*free=*/0));
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  EXPECT_EQ(r->Downloaded, 0);
  EXPECT_THAT(r->Rewritten, IsEmpty());
  EXPECT_EQ(r->Checked, 4);
  EXPECT_EQ(site.freeSpaceCalls, 0);
  // Counts requests of every kind, not only objects: the manifest is already in Loaded, so an
  // intact folder needs no network at all.
  EXPECT_EQ(site.server->Requests().size(), 0u);
  auto late = site.LateReports();
  ASSERT_EQ(late.size(), 2u);
  EXPECT_THAT(late[0], IsReport(PhaseFinish, 0, 0));
  EXPECT_EQ(late[0].Repaired, 0);
  EXPECT_THAT(late[1], IsReport(PhaseDone, 0, 0));
  EXPECT_EQ(late[1].Repaired, 0);
}

// A new folder needs room for every file built in a temporary file plus the
// margin; one byte less refuses before any object is asked for.
struct SpaceCase {
  std::string name;
  int64_t freeBeyondNeed;
  bool fits;
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class FreeSpaceTest : public ::testing::TestWithParam<SpaceCase> {};

// The need is 220400 + 67108864 = 67329264 bytes. OneByteShort offers 67329263 and is refused;
// ExactlyEnough offers the need itself and passes, so the comparison must let equality through.
TEST_P(FreeSpaceTest, NewFolder) {
  const SpaceCase& c = GetParam();
  Site site(GameSpec());
  const int64_t need = kGameBuilt + kMargin;

  auto r = Install(plat::Context::Background(), site.Opts(need + c.freeBeyondNeed));
  EXPECT_EQ(site.freeSpaceCalls, 1);
  EXPECT_EQ(site.freeSpacePath, site.game.string());
  if (!c.fits) {
    ASSERT_FALSE(r);
    auto noSpace = plat::As<ErrNoSpace>(r.error());
    ASSERT_TRUE(noSpace);
    EXPECT_EQ(noSpace->Need, need);
    // The only refused case has freeBeyondNeed at -1, which is why need - 1 can be written out
    // here.
    EXPECT_EQ(noSpace->Free, need - 1);
    EXPECT_EQ(plat::MessageOf(r.error()), "espaço insuficiente: precisa " + std::to_string(need) +
                                              ", livre " + std::to_string(need - 1));
    EXPECT_EQ(site.ObjectRequests(), 0);
    // A refused install must announce neither the finishing phase nor the end.
    EXPECT_THAT(site.LateReports(), IsEmpty());
    return;
  }
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  site.ExpectAllInPlace();
  EXPECT_THAT(r->Rewritten,
              ElementsAre("bin/game.exe", "data/a.pak", "readme.txt", "brask/state.ini"));
  // 220400 + 120 = 220520, the state file included.
  EXPECT_EQ(r->Downloaded, kGameBuilt + 120);
  EXPECT_EQ(r->Checked, 4);
  {
    std::lock_guard lock(site.logMu);
    EXPECT_THAT(site.logs, ElementsAre("estado do patcher volta para a base (brask/state.ini)"));
  }
  // The state file's bytes count in the result, not in the reports.
  auto late = site.LateReports();
  // Other reports may come before the last two, so only the end of the list is pinned down.
  ASSERT_GE(late.size(), 2u);
  EXPECT_THAT(late[late.size() - 2], IsReport(PhaseFinish, kGameBuilt, kGameBuilt));
  EXPECT_THAT(late.back(), IsReport(PhaseDone, kGameBuilt, kGameBuilt));
  EXPECT_EQ(late.back().Repaired, 4);
}

INSTANTIATE_TEST_SUITE_P(Cases, FreeSpaceTest,
                         ::testing::Values(SpaceCase{"OneByteShort", -1, false},
                                           SpaceCase{"ExactlyEnough", 0, true}),
                         [](const auto& info) { return info.param.name; });

TEST(Install, FreeSpaceFailureSkipsTheCheck) {
  Site site(GameSpec());
  Options opts = site.Opts();
  int calls = 0;
  // A probe that fails is not a lack of room: it is asked once, and the install goes on without
  // the check.
  opts.FreeSpace = [&](const std::string&) -> plat::Expected<int64_t> {
    ++calls;
    return plat::Fail(plat::NewError("statfs: no"));
  };
  auto r = Install(plat::Context::Background(), opts);
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  EXPECT_EQ(calls, 1);
  site.ExpectAllInPlace();
}

TEST(Install, SilentWithoutCallbacks) {
  Site site(GameSpec());
  Options opts = site.Opts();
  // Cleared after Opts set them, so the run has to cope with callers that give neither callback.
  opts.Progress = nullptr;
  opts.Log = nullptr;
  auto r = Install(plat::Context::Background(), opts);
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  site.ExpectAllInPlace();
  EXPECT_EQ(r->Rewritten.size(), 4u);
}

TEST(Install, RepairInPlaceNeedsNoFreeSpaceAndReplacesStateLast) {
  Site site(GameSpec());
  site.InstallAllLocally();
  std::string damaged = site.Content("data/a.pak");
  // Byte 69000 lies in a.pak's second piece, which covers 65536 to 69999. The first piece stays
  // good and must not be fetched again.
  damaged[69000] ^= 1;
  WriteFileText(site.game / "data/a.pak", damaged);
  WriteFileText(site.game / "brask/state.ini", "the patcher moved on");

  // Zero bytes free again: fixing pieces inside an existing file must not ask for room.
  auto r = Install(plat::Context::Background(), site.Opts(/*free=*/0));
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  EXPECT_EQ(site.freeSpaceCalls, 0);
  site.ExpectAllInPlace();
  EXPECT_THAT(r->Rewritten, ElementsAre("data/a.pak", "brask/state.ini"));
  // Only the damaged second object of a.pak (70000 - 65536 bytes) and the state file.
  EXPECT_EQ(r->Downloaded, (70000 - 65536) + 120);
  EXPECT_EQ(site.ObjectRequests(), 2);
}

TEST(Install, OverlongFileIsCutAndListedWithoutDownload) {
  MirrorSpec layout;
  layout.files = {{"a.bin", Bytes(3000, 1)}, {"b.bin", Bytes(2000, 2)}};
  Site site(layout);
  site.InstallAllLocally();
  // The first 2000 bytes are right and four follow. Cutting them off changes the file, so it is
  // listed as rewritten although Downloaded stays 0.
  WriteFileText(site.game / "b.bin", Bytes(2000, 2) + "tail");

  auto r = Install(plat::Context::Background(), site.Opts());
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  site.ExpectAllInPlace();
  EXPECT_THAT(r->Rewritten, ElementsAre("b.bin"));
  EXPECT_EQ(r->Downloaded, 0);
  EXPECT_EQ(site.server->Requests().size(), 0u);
}

TEST(Install, FinishedTemporaryFilesHaveTheirSize) {
  // An earlier run left a temporary file with a good first object and junk
  // beyond the file's end; the finished file must come out exactly right.
  Site site(GameSpec());
  // 165536 bytes in all, 15536 more than the finished file. Keeping the good first piece and
  // writing the other two would still leave a tail unless the file is also cut to 150000.
  std::string leftover = site.Content("bin/game.exe").substr(0, 65536) + std::string(100000, 'j');
  WriteFileText(site.game / "bin/game.exe.qmdl", leftover);

  auto r = Install(plat::Context::Background(), site.Opts());
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  site.ExpectAllInPlace();
  EXPECT_EQ(fs::file_size(site.game / "bin/game.exe"), 150000u);
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
// the test is marked failed and the result is 0, as the struct starts zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Executables come out 0755 and other files 0644 under the usual mask,
// whether new, finished from an earlier run's temporary file or repaired;
// an intact file of the wrong mode is put right without a download and is
// not counted as rewritten.
TEST(Install, FilesGetTheManifestsModeAndAWrongModeCostsNoDownload) {
  // The mask belongs to the whole process and decides what new files get, so it is fixed here and
  // put back after the second run for the tests that follow.
  const mode_t oldMask = ::umask(022);
  MirrorSpec layout;
  layout.files = {{"bin/run.sh", Bytes(500, 1), false, /*exec=*/true},
                  {"bin/tool", Bytes(150000, 2), false, /*exec=*/true},
                  {"data.bin", Bytes(70000, 3)}};
  Site site(layout);
  // An earlier run left the chunked executable half done, with a plain mode.
  WriteFileText(site.game / "bin/tool.qmdl", site.Content("bin/tool").substr(0, 65536));
  // Without execute bits on the leftover, the 0755 expected below can only come from the installer
  // setting the mode itself.
  ASSERT_EQ(::chmod((site.game / "bin/tool.qmdl").c_str(), 0644), 0);

  auto fresh = Install(plat::Context::Background(), site.Opts());
  ASSERT_TRUE(fresh) << plat::MessageOf(fresh.error());
  site.ExpectAllInPlace();
  EXPECT_EQ(ModeOf(site.game / "bin/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(site.game / "bin/tool"), 0755u);
  EXPECT_EQ(ModeOf(site.game / "data.bin"), 0644u);

  // One file loses its execute bits and the other gains them, so the second run has to correct
  // modes in both directions.
  ASSERT_EQ(::chmod((site.game / "bin/run.sh").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((site.game / "data.bin").c_str(), 0755), 0);
  // The server's list still holds the first run's requests, so the second run is compared with
  // this count and not with zero.
  const size_t requestsBefore = site.server->Requests().size();
  auto again = Install(plat::Context::Background(), site.Opts());
  ::umask(oldMask);
  ASSERT_TRUE(again) << plat::MessageOf(again.error());
  EXPECT_EQ(again->Downloaded, 0);
  EXPECT_THAT(again->Rewritten, IsEmpty());
  EXPECT_EQ(site.server->Requests().size(), requestsBefore);
  EXPECT_EQ(ModeOf(site.game / "bin/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(site.game / "data.bin"), 0644u);
  site.ExpectAllInPlace();
}

TEST(Install, ManifestFoldersCreatedAndBlockedOnesIgnored) {
  MirrorSpec layout;
  layout.files = {{"a.txt", "a"}};
  // "blocked" is taken by a plain file, which must survive without failing the install.
  // "saves/slot1" also needs its parent, which the list does not name.
  layout.dirs = {"blocked", "saves/slot1", "logs"};
  Site site(layout, "deep/er/game");
  WriteFileText(site.game / "blocked", "a file in the way");

  auto r = Install(plat::Context::Background(), site.Opts());
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  EXPECT_EQ(ReadFileText(site.game / "blocked"), "a file in the way");
  EXPECT_EQ(ReadFileText(site.game / "a.txt"), "a");
  EXPECT_TRUE(fs::is_directory(site.game / "saves/slot1"));
  EXPECT_TRUE(fs::is_directory(site.game / "logs"));
  EXPECT_EQ(site.LateReports().back().Phase, PhaseDone);
}

TEST(Install, FolderThatCannotBeCreatedFails) {
  Site site(GameSpec(), "file/game");
  // The installation folder would lie below a plain file, so creating it fails with ENOTDIR.
  WriteFileText(site.root.path() / "file", "x");
  auto r = Install(plat::Context::Background(), site.Opts());
  ASSERT_FALSE(r);
  EXPECT_TRUE(plat::FirstErrnoIs(r.error(), ENOTDIR)) << plat::MessageOf(r.error());
  // Looks at all reports, not just the late ones: the run must fail before verification says
  // anything.
  EXPECT_THAT(site.reports, IsEmpty());
}

TEST(Install, CancelledRunReportsNoDone) {
  Site site(GameSpec());
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  ctx->Cancel();
  auto r = Install(ctx, site.Opts());
  ASSERT_FALSE(r);
  EXPECT_TRUE(plat::Is(r.error(), plat::ErrCanceled));
  EXPECT_THAT(site.LateReports(), IsEmpty());
}

}  // namespace
}  // namespace qm::install
