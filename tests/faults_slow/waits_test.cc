// Faults that the command waits out in real time: a stalled transfer (the
// 30 s stall timer), a busy answer on the only mirror (a 12 s pause), a
// piece that arrives wrong every time (8 attempts, 60.5 s of back-off), and
// a manifest that trickles in past its 60 s deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

class Waits : public EndToEnd {
 protected:
  void SetUp() override { ServeOn(1); }
};

TEST_F(Waits, StalledTransferIsResumedAfterTheStallTimeout) {
  const Piece& piece = game_.PieceOf("data/big.pak", 1);
  server().Script(piece.url_path, {Fault::StallAfter(20000)});
  CliResult r = RunCli(Args({"-parallel", "1"}));

  ExpectComplete(r);
  EXPECT_THAT(r.err,
              HasSubstr("  retomando data/big.pak em " + std::to_string(piece.offset + 20000) +
                        " bytes: context deadline exceeded\n"));
  std::vector<test::RecordedRequest> asked = server().RequestsFor(piece.url_path);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].HasHeader("Range"));
  EXPECT_EQ(asked[1].Header("Range"), "bytes=20000-");
  EXPECT_EQ(asked[1].status, 206);
}

TEST_F(Waits, BusyOnlyMirrorIsWaitedOut) {
  const Piece& piece = game_.PieceOf("data/big.pak", 0);
  server().Script(piece.url_path, {Fault::Status(503)});
  CliResult r = RunCli(Args({"-parallel", "1"}));

  ExpectComplete(r);
  EXPECT_THAT(r.err, Not(HasSubstr("falha em")));  // a busy answer uses no attempt
  EXPECT_EQ(server().Count(piece.url_path), 2);
}

TEST_F(Waits, PieceWrongEveryTimeGivesUpAfterEightAttempts) {
  const Piece& piece = game_.PieceOf("readme.txt", 0);
  server().Always(piece.url_path, Fault::WrongBytes());
  CliResult r = RunCli(Args());  // the other workers fetch the rest meanwhile

  EXPECT_EQ(r.status, 1);
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Arquivo chegou corrompido várias vezes", &line));
  EXPECT_EQ(line.text, "readme.txt: conteúdo diferente do esperado");
  for (int attempt = 1; attempt <= 8; ++attempt) {
    EXPECT_THAT(r.err, HasSubstr("  falha em readme.txt (" + MirrorURLs()[0] + ", tentativa " +
                                 std::to_string(attempt) + "): conteúdo diferente do esperado\n"));
  }
  EXPECT_EQ(server().Count(piece.url_path), 8);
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
  ExpectComplete(RunCli(Args()));
  EXPECT_EQ(ObjectRequests(0), want);
}

TEST_F(Waits, ManifestTrickledPastItsDeadline) {
  server().Always("/manifest.json", Fault::Trickle(1, std::chrono::milliseconds(500)));
  CliResult r = RunCli(Args());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Sem conexão com o servidor de download", &line));
  EXPECT_EQ(line.text, "context deadline exceeded");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_GT(server().BodyBytesSent("/manifest.json"), 0);
}

}  // namespace
}  // namespace qm::test
