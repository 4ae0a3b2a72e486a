// The patcher state reset against real mirrors on 127.0.0.1, a real folder
// and the controllable clock for its plain pauses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/fetch/fetch.h"
#include "core/install/internal.h"
#include "platform/gofmt.h"
#include "tests/install/install_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_server.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"

namespace qm::install {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::Bytes;
using test::Fault;
using test::MirrorSpec;
using test::ReadFileText;
using test::WriteFileText;
using test_util::Exists;
using test_util::WaitForPause;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::string_view kState = "cfg/brask.dat";

MirrorSpec StateSpec() {
  MirrorSpec layout;
  layout.files = {{"a.txt", Bytes(50, 1)}, {std::string(kState), Bytes(3000, 7)}};
  layout.brask_state = std::string(kState);
  return layout;
}

// The state file's manifest entry, its mirrors and the installation folder.
struct StateSite {
  test::ServedDir root;
  MirrorSpec layout;
  fetch::Loaded loaded;
  std::vector<std::unique_ptr<test::FaultServer>> mirrors;
  fs::path game;
  std::mutex logMu;
  std::vector<std::string> logs;

  explicit StateSite(int mirrorCount = 1, MirrorSpec s = StateSpec()) : layout(std::move(s)) {
    for (int i = 0; i < mirrorCount; ++i) {
      fs::path dir = root.path() / ("mirror" + std::to_string(i));
      loaded = test::BuildMirror(layout, dir);
      mirrors.push_back(std::make_unique<test::FaultServer>(dir));
    }
    for (const auto& m : mirrors) loaded.Mirrors.push_back(m->URL("/"));
    game = root.path() / "game";
    fs::create_directories(game);
  }

  const manifest::File& Entry() const { return loaded.M.Files[1]; }
  const std::string& Base() const { return layout.files[1].content; }
  std::string ObjectURLPath() const { return "/" + manifest::ObjectPath(Entry().SHA256); }
  fs::path Final() const { return game / kState; }

  Options Opts(int retries) {
    Options opts;
    opts.Dir = game.string();
    opts.Loaded = std::make_shared<const fetch::Loaded>(loaded);
    opts.Retries = retries;
    opts.Log = [this](std::string_view format, std::span<const plat::FmtArg> args) {
      std::lock_guard lock(logMu);
      logs.push_back(plat::Format(format, args));
    };
    return withDefaults(opts);
  }

  // Which mirror (0-based) served each request for the state object, in time order.
  std::vector<int> MirrorSequence() const {
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> seen;
    for (size_t i = 0; i < mirrors.size(); ++i) {
      for (const auto& r : mirrors[i]->RequestsFor(ObjectURLPath())) {
        seen.emplace_back(r.time, static_cast<int>(i));
      }
    }
    std::sort(seen.begin(), seen.end());
    std::vector<int> out;
    for (const auto& s : seen) out.push_back(s.second);
    return out;
  }

  int Requests() const { return static_cast<int>(MirrorSequence().size()); }
};

std::vector<test::Pause> PlainPauses(std::vector<plat::Duration> lengths) {
  std::vector<test::Pause> out;
  for (auto d : lengths) out.push_back(test::Pause{d, /*cancellable=*/false});
  return out;
}

// --- settleBraskState ---

struct SettleCase {
  std::string name;
  std::optional<std::string> present;  // the state file's content before, or absent
  std::optional<std::string> staleTemp;
  bool otherRewritten;
  std::vector<std::string> rewrittenBefore;
  bool restored;  // the base version is fetched and put in place
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class SettleTest : public ::testing::TestWithParam<SettleCase> {};

TEST_P(SettleTest, Outcome) {
  const SettleCase& c = GetParam();
  StateSite site;
  if (c.present) WriteFileText(site.Final(), *c.present);
  if (c.staleTemp) WriteFileText(site.Final().string() + ".qmdl", *c.staleTemp);
  Result result;
  result.Downloaded = 100;
  result.Rewritten = c.rewrittenBefore;

  auto st = settleBraskState(plat::Context::Background(), c.otherRewritten, result, site.Opts(8));
  ASSERT_TRUE(st) << plat::MessageOf(st.error());

  std::vector<std::string> wantRewritten = c.rewrittenBefore;
  if (c.restored) {
    wantRewritten.push_back(std::string(kState));
    EXPECT_EQ(ReadFileText(site.Final()), site.Base());
    EXPECT_FALSE(Exists(site.Final().string() + ".qmdl"));
    EXPECT_EQ(result.Downloaded, 100 + 3000);
    EXPECT_THAT(site.logs, ElementsAre("estado do patcher volta para a base (cfg/brask.dat)"));
    EXPECT_EQ(site.Requests(), 1);
  } else {
    if (c.present) {
      EXPECT_EQ(ReadFileText(site.Final()), *c.present);
    } else {
      EXPECT_FALSE(Exists(site.Final()));
    }
    EXPECT_EQ(result.Downloaded, 100);
    EXPECT_THAT(site.logs, IsEmpty());
    EXPECT_EQ(site.Requests(), 0);
  }
  EXPECT_THAT(result.Rewritten, ElementsAreArray(wantRewritten));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettleTest,
    ::testing::Values(
        SettleCase{"PresentNothingElseChangedUntouched", "patcher's own", {}, false, {}, false},
        SettleCase{"MissingRestoredInNewFolder", {}, {}, false, {}, true},
        SettleCase{"MissingRestoredOverLongStaleTemp", {}, std::string(9000, 'j'), false, {}, true},
        SettleCase{"PresentOtherRewrittenReplacedLast", "patcher's own", {}, true, {"a.txt"}, true},
        SettleCase{"AlreadyListedLeftAlone", {}, {}, true, {"cfg/brask.dat"}, false}),
    [](const auto& info) { return info.param.name; });

TEST(Settle, StateNamingNoListedFileDoesNothing) {
  MirrorSpec layout = StateSpec();
  layout.brask_state = "elsewhere.dat";
  StateSite site(1, layout);
  Result result;
  auto st = settleBraskState(plat::Context::Background(), true, result, site.Opts(8));
  ASSERT_TRUE(st);
  EXPECT_THAT(result.Rewritten, IsEmpty());
  EXPECT_EQ(site.Requests(), 0);
  EXPECT_FALSE(Exists(site.game / "elsewhere.dat"));
}

TEST(Settle, FolderInTheWayFailsAndLeavesNothing) {
  StateSite site;
  WriteFileText(site.game / "cfg", "a file where the folder should be");
  Result result;
  auto st = settleBraskState(plat::Context::Background(), false, result, site.Opts(8));
  ASSERT_FALSE(st);
  EXPECT_TRUE(plat::FirstErrnoIs(st.error(), ENOTDIR)) << plat::MessageOf(st.error());
  EXPECT_THAT(result.Rewritten, IsEmpty());
  EXPECT_EQ(result.Downloaded, 0);
}

// --- the reset owed across runs ---

// How a run changes a.txt (50 bytes, one object) before its state reset,
// and how that reset ends.
struct DebtCase {
  std::string name;
  std::string change;  // "in place", "missing", "complete temporary", "too long"
  std::string stop;    // "fetch fails", "write fails", "cancelled"
};

void PrintTo(const DebtCase& c, std::ostream* os) { *os << c.name; }

class DebtTest : public ::testing::TestWithParam<DebtCase> {};

// A run that changes another file owes the reset of the patcher's state. A
// run that ends before its reset is done leaves the state file missing, so
// the next run, which rewrites nothing else, still puts the base back.
TEST_P(DebtTest, TheResetSurvivesTheRunThatOwedIt) {
  const DebtCase& c = GetParam();
  test::ScopedFakeClock clock(test::FakeClock::kAutoAdvance);  // fetchSmall's plain pauses
  // The plain pauses pass at once; the progress tickers do not, or they
  // would race the time past the stall limit of a transfer under way.
  clock->SetAutoAdvanceMinimum(std::chrono::milliseconds(400));
  StateSite site;
  const std::string a = site.layout.files[0].content;
  const fs::path aPath = site.game / "a.txt";
  WriteFileText(site.Final(), "the patcher's newer state");
  if (c.change == "in place") WriteFileText(aPath, Bytes(50, 9));
  if (c.change == "complete temporary") WriteFileText(aPath.string() + ".qmdl", a);
  if (c.change == "too long") WriteFileText(aPath, a + "tail");

  test::FaultServer& mirror = *site.mirrors[0];
  const fs::path tempInTheWay = site.Final().string() + ".qmdl";
  if (c.stop == "fetch fails") mirror.Always(site.ObjectURLPath(), Fault::Status(404));
  if (c.stop == "write fails")
    WriteFileText(tempInTheWay / "x", "a folder where the temporary goes");
  if (c.stop == "cancelled") mirror.Script(site.ObjectURLPath(), {Fault::HoldHeaders()});

  plat::ContextPtr ctx = plat::Context::WithCancel(plat::Context::Background());
  std::thread canceller;
  if (c.stop == "cancelled") {
    canceller = std::thread([&] {
      if (mirror.WaitStalled(1, std::chrono::seconds(30))) ctx->Cancel();
    });
  }
  auto first = Install(ctx, site.Opts(1));
  if (canceller.joinable()) canceller.join();
  mirror.ReleaseStalls();  // only now: a released answer could beat the cancellation
  ASSERT_FALSE(first.has_value()) << "the reset did not end as the case wants";
  EXPECT_EQ(ReadFileText(aPath), a) << "a.txt was rewritten before the reset";
  EXPECT_FALSE(Exists(site.Final())) << "the state file still looks settled";

  mirror.Clear(site.ObjectURLPath());
  fs::remove_all(tempInTheWay);
  site.logs.clear();
  auto second = Install(plat::Context::Background(), site.Opts(1));
  ASSERT_TRUE(second.has_value()) << plat::MessageOf(second.error());
  EXPECT_THAT(second->Rewritten, ElementsAre(std::string(kState)));
  EXPECT_EQ(ReadFileText(site.Final()), site.Base());
  EXPECT_THAT(site.logs, ElementsAre("estado do patcher volta para a base (cfg/brask.dat)"));
}

// A file repaired in place changes with its first object written: the
// reset is owed before the download starts, not only once the files are
// finished. Here the download writes a.txt but fails (a wrong first byte).
TEST(Debt, ARepairInPlaceThatFailsOwesTheReset) {
  test::ScopedFakeClock clock(test::FakeClock::kAutoAdvance);
  // The plain pauses pass at once; the progress tickers do not, or they
  // would race the time past the stall limit of a transfer under way.
  clock->SetAutoAdvanceMinimum(std::chrono::milliseconds(400));
  StateSite site;
  const fs::path aPath = site.game / "a.txt";
  WriteFileText(site.Final(), "the patcher's newer state");
  WriteFileText(aPath, Bytes(50, 9));
  site.mirrors[0]->Always("/" + manifest::ObjectPath(site.loaded.M.Files[0].SHA256),
                          Fault::WrongBytes());
  auto run = Install(plat::Context::Background(), site.Opts(1));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(ReadFileText(aPath).substr(1), site.layout.files[0].content.substr(1))
      << "the download wrote into a.txt";
  EXPECT_FALSE(Exists(site.Final()));
}

// A state file that already holds the base owes no reset: a run that
// changes another file and then fails keeps it.
TEST(Debt, AStateAtItsBaseIsKept) {
  test::ScopedFakeClock clock(test::FakeClock::kAutoAdvance);
  // The plain pauses pass at once; the progress tickers do not, or they
  // would race the time past the stall limit of a transfer under way.
  clock->SetAutoAdvanceMinimum(std::chrono::milliseconds(400));
  StateSite site;
  WriteFileText(site.Final(), site.Base());
  WriteFileText(site.game / "a.txt", Bytes(50, 9));
  site.mirrors[0]->Always(site.ObjectURLPath(), Fault::Status(404));
  ASSERT_FALSE(Install(plat::Context::Background(), site.Opts(1)).has_value());
  EXPECT_EQ(ReadFileText(site.game / "a.txt"), site.layout.files[0].content);
  EXPECT_EQ(ReadFileText(site.Final()), site.Base());
}

std::vector<DebtCase> DebtCases() {
  std::vector<DebtCase> out;
  for (std::string change : {"in place", "missing", "complete temporary", "too long"}) {
    for (std::string stop : {"fetch fails", "write fails", "cancelled"}) {
      std::string name = change + " " + stop;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      out.push_back({name, change, stop});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Runs, DebtTest, ::testing::ValuesIn(DebtCases()),
                         [](const auto& info) { return info.param.name; });

// --- fetchSmall ---

TEST(FetchSmall, AttemptsRotateOverTheMirrors) {
  test::ScopedFakeClock clock(test::FakeClock::kAutoAdvance);
  StateSite site(2);
  for (auto& m : site.mirrors) m->Always("/objects/*", Fault::Status(404));

  auto got = fetchSmall(plat::Context::Background(), site.Entry(), site.Opts(4));
  ASSERT_FALSE(got);
  EXPECT_THAT(site.MirrorSequence(), ElementsAre(0, 1, 0, 1));
  auto dl = plat::As<ErrDownload>(got.error());
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->File, "cfg/brask.dat");
  auto http = plat::As<fetch::HTTPError>(got.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Status, 404);
  EXPECT_EQ(http->URL, site.loaded.Mirrors[1] + manifest::ObjectPath(site.Entry().SHA256));
  EXPECT_EQ(clock->Pauses(), PlainPauses({milliseconds(500), seconds(1), seconds(2), seconds(4)}));
}

TEST(FetchSmall, OneMirrorServesEveryAttemptAndLaterSuccessEndsTheRetries) {
  test::ScopedFakeClock clock(test::FakeClock::kAutoAdvance);
  StateSite site(1);
  site.mirrors[0]->Script("/objects/*", {Fault::Status(500), Fault::Status(404)});

  auto got = fetchSmall(plat::Context::Background(), site.Entry(), site.Opts(8));
  ASSERT_TRUE(got) << plat::MessageOf(got.error());
  EXPECT_EQ(*got, site.Base());
  EXPECT_THAT(site.MirrorSequence(), ElementsAre(0, 0, 0));
  EXPECT_EQ(clock->Pauses(), PlainPauses({milliseconds(500), seconds(1)}));
}

TEST(FetchSmall, WrongContentEveryTimeIsErrDownloadAfterSixtyAndAHalfSeconds) {
  test::ScopedFakeClock clock(test::FakeClock::kAutoAdvance);
  StateSite site(1);
  site.mirrors[0]->Always("/objects/*", Fault::WrongBytes());

  auto got = fetchSmall(plat::Context::Background(), site.Entry(), site.Opts(0));  // default 8
  ASSERT_FALSE(got);
  EXPECT_TRUE(plat::As<ErrDownload>(got.error()));
  EXPECT_TRUE(plat::Is(got.error(), errMismatch));
  EXPECT_EQ(plat::MessageOf(got.error()), "cfg/brask.dat: conteúdo diferente do esperado");
  EXPECT_EQ(site.Requests(), 8);
  EXPECT_EQ(clock->Pauses(), PlainPauses({milliseconds(500), seconds(1), seconds(2), seconds(4),
                                          seconds(8), seconds(15), seconds(15), seconds(15)}));
  EXPECT_EQ(clock->TotalPaused(), milliseconds(60500));
}

// The body limit is the file's size plus one byte: one byte too many still
// arrives (and fails its hash), two are refused by the GET itself.
struct LimitCase {
  std::string name;
  size_t extra;
  bool mismatch;  // else "resposta grande demais"
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FetchSmallLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FetchSmallLimitTest, LongerBody) {
  const LimitCase& c = GetParam();
  test::ScopedFakeClock clock(test::FakeClock::kAutoAdvance);
  StateSite site(1);
  site.mirrors[0]->AddFile(site.ObjectURLPath(), site.Base() + std::string(c.extra, 'x'));

  auto got = fetchSmall(plat::Context::Background(), site.Entry(), site.Opts(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(plat::As<ErrDownload>(got.error()));
  if (c.mismatch) {
    EXPECT_TRUE(plat::Is(got.error(), errMismatch)) << plat::MessageOf(got.error());
  } else {
    EXPECT_THAT(plat::MessageOf(got.error()), ::testing::EndsWith(": resposta grande demais"));
  }
  EXPECT_EQ(clock->Pauses(), PlainPauses({milliseconds(500)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchSmallLimitTest,
                         ::testing::Values(LimitCase{"OneByteMore", 1, true},
                                           LimitCase{"TwoBytesMore", 2, false}),
                         [](const auto& info) { return info.param.name; });

// Waits until the `n`-th pause has begun and is still running.

// Cancelling during a pause lets it run out; the next attempt then ends at
// once with the cancellation, unless the pause followed the last attempt.
struct CancelCase {
  std::string name;
  int cancelDuringPause;  // 0-based, of 3 attempts
  bool canceled;          // else the ErrDownload of the last attempt
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class FetchSmallCancelTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(FetchSmallCancelTest, DuringPause) {
  const CancelCase& c = GetParam();
  test::ScopedFakeClock clock(test::FakeClock::kManual);
  StateSite site(1);
  site.mirrors[0]->Always("/objects/*", Fault::Status(404));
  Options opts = site.Opts(3);
  auto ctx = plat::Context::WithCancel(plat::Context::Background());

  std::optional<plat::Expected<std::string>> got;
  std::atomic<bool> finished{false};
  std::thread run([&] {
    got = fetchSmall(ctx, site.Entry(), opts);
    finished = true;
  });
  // The pauses after the first, second and third failed attempts.
  const std::vector<plat::Duration> pauses = {milliseconds(500), seconds(1), seconds(2)};
  for (int k = 0; k <= c.cancelDuringPause; ++k) {
    WaitForPause(*clock, static_cast<size_t>(k + 1));
    if (k == c.cancelDuringPause) ctx->Cancel();
    clock->Advance(pauses[static_cast<size_t>(k)]);
  }
  auto until = std::chrono::steady_clock::now() + seconds(10);
  while (!finished && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(finished) << "still pausing after the cancellation";
  while (!finished) {  // let a faulty run end instead of hanging the test
    clock->Advance(std::chrono::hours(1));
    std::this_thread::sleep_for(milliseconds(1));
  }
  run.join();

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  const plat::Error& err = got->error();
  EXPECT_EQ(site.Requests(), c.cancelDuringPause + 1);
  if (c.canceled) {
    EXPECT_TRUE(plat::Is(err, plat::ErrCanceled)) << plat::MessageOf(err);
    EXPECT_FALSE(plat::As<ErrDownload>(err));
  } else {
    EXPECT_TRUE(plat::As<ErrDownload>(err));
    auto http = plat::As<fetch::HTTPError>(err);
    ASSERT_TRUE(http) << plat::MessageOf(err);
    EXPECT_EQ(http->Status, 404);
  }
  // Every pause ran its whole length.
  const std::vector<plat::Duration> lengths(pauses.begin(),
                                            pauses.begin() + c.cancelDuringPause + 1);
  EXPECT_EQ(clock->Pauses(), PlainPauses(lengths));
  EXPECT_EQ(clock->Elapsed(), clock->TotalPaused());
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchSmallCancelTest,
                         ::testing::Values(CancelCase{"FirstPause", 0, true},
                                           CancelCase{"PauseAfterLastAttempt", 2, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::install
