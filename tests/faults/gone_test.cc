// Every way out gone mid-run: both nginx mirrors stopped, and the only
// proxy killed. The command gives up after its 8 attempts (60.5 s of
// back-off) with "Sem conexão com o servidor de download"; nothing intact
// is lost, and a run once the way is back finishes the job. The runs that
// wait out the back-off run in this process on a test clock (see
// tests/support/e2e/cli_on_test_clock.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/e2e/cli_on_test_clock.h"
#include "tests/support/e2e/nginx_mirrors.h"
#include "tests/support/tinyproxy.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using ::testing::HasSubstr;

// Half of data/big.pak from an earlier run.
void EarlierWork(const Game& game, const fs::path& dir) {
  std::string partial = game.Expected().files.at("data/big.pak");
  partial.resize(3 * Game::kChunk);
  WriteFileText(dir / "data/big.pak.qmdl", partial);
}

class EveryMirrorGone : public NginxMirrors {};

TEST_F(EveryMirrorGone, MidRunThenBackAgain) {
  EarlierWork(game_, dir_);
  StartMirrors(256 << 10);
  const std::set<std::string> before = game_.IntactPieces(dir_);
  CliOnTestClock run(ArgsA({"-parallel", "1"}), Trusted());
  ASSERT_TRUE(a_.WaitForAccess(3, 60s));  // the manifest and two pieces
  a_.Stop();
  b_.Stop();
  CliResult r = run.Wait();
  EXPECT_GE(run.clock().Elapsed(), 60500ms) << "the back-off of 8 attempts";

  EXPECT_EQ(r.status, 1);
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Sem conexão com o servidor de download", &line));
  EXPECT_THAT(r.err, HasSubstr(", tentativa 8): "));
  EXPECT_TRUE(Includes(game_.IntactPieces(dir_), before));

  // The mirrors come back (on other ports, so the manifest is published
  // again with the same pieces).
  StartMirrors();
  const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
  ExpectComplete(RunCli(ArgsA(), Trusted()));
  ASSERT_TRUE(a_.WaitForAccess(1 + want.size()));
  EXPECT_EQ(ObjectsLogged(a_, 0), want);
}

class ProxyGone : public EndToEnd {};

TEST_F(ProxyGone, KilledMidRunThenDirect) {
  test::Tinyproxy proxy;
  if (!proxy.Available()) GTEST_SKIP() << proxy.SkipReason();
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  ServeOn(1);
  test::FaultServer& server = *servers_[0];
  EarlierWork(game_, dir_);
  const std::set<std::string> before = game_.IntactPieces(dir_);
  const Piece& held = game_.PieceOf("data/big.pak", 4);
  server.Always(held.url_path, Fault::StallAfter(20000));
  CliOptions opts;
  opts.env = {"HTTP_PROXY=" + proxy.URL()};
  // The time stands still until the proxy is gone, so that the stall timer
  // cannot end the held transfer first.
  CliOnTestClock run(Args({"-parallel", "1"}), opts, /*held=*/true);
  ASSERT_TRUE(server.WaitStalled(1, 60s));
  proxy.Stop();
  run.driver().Release();
  CliResult r = run.Wait();
  server.Clear(held.url_path);
  EXPECT_GE(run.clock().Elapsed(), 60500ms) << "the back-off of 8 attempts";

  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(EndsWithFailure(r.err, "Sem conexão com o servidor de download"));
  for (int attempt = 1; attempt <= 8; ++attempt) {
    EXPECT_THAT(r.err, HasSubstr("  falha em data/big.pak (" + MirrorURLs()[0] + ", tentativa " +
                                 std::to_string(attempt) + "): "));
  }
  EXPECT_TRUE(Includes(game_.IntactPieces(dir_), before));
  EXPECT_EQ(server.Count(held.url_path), 1);  // the later ones never got through

  const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
  ResetRecords();
  ExpectComplete(RunCli(Args()));  // without the proxy
  EXPECT_EQ(ObjectRequests(0), want);
}

}  // namespace
}  // namespace qm::test
