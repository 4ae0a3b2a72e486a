// Faults that the command waits out: a stalled transfer (the 30 s stall
// timer), a busy answer on the only mirror (a 12 s pause), a piece that
// arrives wrong every time (8 attempts, 60.5 s of back-off), and a manifest
// that trickles in past its 60 s deadline. The command runs in this process
// on a test clock that moves whenever every thread waits, so each wait
// passes in moments; how long it lasted is read off the server's records on
// that clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/e2e/cli_on_test_clock.h"
#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

// The test clock moves to the next deadline while every thread waits (by
// 5 s at most), and may take a step more while the command works: a wait
// of `d` shows as at least `d` and less than this much more between the
// requests around it.
constexpr plat::Duration kStepMargin = 3s;

// The test-clock time between requests `i` and `i + 1` in `asked`.
plat::Duration Gap(const std::vector<RecordedRequest>& asked, size_t i) {
  return asked.at(i + 1).clock_time - asked.at(i).clock_time;
}

class Waits : public EndToEnd {
 protected:
  void SetUp() override { ServeOn(1); }
};

TEST_F(Waits, StalledTransferIsResumedAfterTheStallTimeout) {
  const Piece& piece = game_.PieceOf("data/big.pak", 1);
  server().Script(piece.url_path, {Fault::StallAfter(20000)});
  CliResult r = RunCliOnTestClock(Args({"-parallel", "1"}));

  ExpectComplete(r);
  EXPECT_THAT(r.err,
              HasSubstr("  retomando data/big.pak em " + std::to_string(piece.offset + 20000) +
                        " bytes: context deadline exceeded\n"));
  std::vector<test::RecordedRequest> asked = server().RequestsFor(piece.url_path);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].HasHeader("Range"));
  EXPECT_EQ(asked[1].Header("Range"), "bytes=20000-");
  EXPECT_EQ(asked[1].status, 206);
  // The transfer was given up once it had brought nothing for 30 s.
  EXPECT_GE(Gap(asked, 0), 30s);
  EXPECT_LT(Gap(asked, 0), 30s + kStepMargin);
}

TEST_F(Waits, BusyOnlyMirrorIsWaitedOut) {
  const Piece& piece = game_.PieceOf("data/big.pak", 0);
  server().Script(piece.url_path, {Fault::Status(503)});
  CliResult r = RunCliOnTestClock(Args({"-parallel", "1"}));

  ExpectComplete(r);
  EXPECT_THAT(r.err, Not(HasSubstr("falha em")));  // a busy answer uses no attempt
  std::vector<test::RecordedRequest> asked = server().RequestsFor(piece.url_path);
  ASSERT_EQ(asked.size(), 2u);
  // The only mirror is asked again after a pause of 12 s.
  EXPECT_GE(Gap(asked, 0), 12s);
  EXPECT_LT(Gap(asked, 0), 12s + kStepMargin);
}

TEST_F(Waits, PieceWrongEveryTimeGivesUpAfterEightAttempts) {
  const Piece& piece = game_.PieceOf("readme.txt", 0);
  server().Always(piece.url_path, Fault::WrongBytes());
  CliResult r = RunCliOnTestClock(Args());  // the other workers fetch the rest meanwhile

  EXPECT_EQ(r.status, 1);
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Arquivo chegou corrompido várias vezes", &line));
  EXPECT_EQ(line.text, "readme.txt: conteúdo diferente do esperado");
  for (int attempt = 1; attempt <= 8; ++attempt) {
    EXPECT_THAT(r.err, HasSubstr("  falha em readme.txt (" + MirrorURLs()[0] + ", tentativa " +
                                 std::to_string(attempt) + "): conteúdo diferente do esperado\n"));
  }
  std::vector<test::RecordedRequest> asked = server().RequestsFor(piece.url_path);
  ASSERT_EQ(asked.size(), 8u);
  // Each attempt after a longer pause than the one before, up to 15 s.
  const std::vector<plat::Duration> backoff = {500ms, 1s, 2s, 4s, 8s, 15s, 15s};
  for (size_t i = 0; i < backoff.size(); ++i) {
    EXPECT_GE(Gap(asked, i), backoff[i]) << "before attempt " << i + 2;
    EXPECT_LT(Gap(asked, i), backoff[i] + kStepMargin) << "before attempt " << i + 2;
  }
  // Every other piece arrived and stays.
  for (const Piece& p : game_.Pieces()) {
    if (p.file != "readme.txt" && p.file != "patcher/brask.state") {
      EXPECT_TRUE(game_.IntactPieces(dir_).count(p.key())) << p.key();
    }
  }

  server().Clear(piece.url_path);
  const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
  EXPECT_EQ(want.size(), 2u);  // the text and the state file
  ResetRecords();
  ExpectComplete(RunCliOnTestClock(Args()));
  EXPECT_EQ(ObjectRequests(0), want);
}

// A manifest that keeps coming is still cut at its deadline: the deadline
// bounds the whole transfer, not the silence between bytes. A byte every
// 100 ms of real time is a byte every 10 s of the test clock at most (it
// moves by 5 s at most per quiet window of 50 ms), so a limit on the
// silence would never end this transfer.
TEST_F(Waits, ManifestTrickledPastItsDeadline) {
  server().Always("/manifest.json", Fault::Trickle(1, std::chrono::milliseconds(100)));
  CliOnTestClock run(Args());
  CliResult r = run.Wait(60s);  // a limit on the silence alone would hold it for minutes
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Sem conexão com o servidor de download", &line));
  EXPECT_EQ(line.text, "context deadline exceeded");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_GT(server().BodyBytesSent("/manifest.json"), 0);
  EXPECT_GE(run.clock().Elapsed(), 60s);
  EXPECT_LT(run.clock().Elapsed(), 60s + kStepMargin);
}

}  // namespace
}  // namespace qm::test
