// An interrupt (SIGINT) during the verification, the download and the
// patcher state reset: the run ends with "Download pausado" and status 1, a
// second interrupt is absorbed, nothing intact is lost, and the next run
// finishes the job.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <optional>

#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using test::Fault;

// Where a run is held while the interrupts come, and how it is let go.
struct HoldPoint {
  std::string name;
  // Prepares the hold; returns the release, run after the interrupts.
  std::function<std::function<void()>(const fs::path& dir, test::FaultServer&, const Game&)> hold;
  // Waits until the run is held there.
  std::function<bool(test::FaultServer&, const Cli&)> held;
};

std::vector<HoldPoint> HoldPoints() {
  // The file held in the verification, shared by its hold and its wait.
  auto held = std::make_shared<std::shared_ptr<HeldFile>>();
  return {
      {"Verification",
       [held](const fs::path& dir, test::FaultServer&, const Game&) {
         *held = std::make_shared<HeldFile>(dir / "docs/notes.txt");
         EXPECT_TRUE((*held)->ok()) << (*held)->why();
         return std::function<void()>([held] { (*held)->Release(); });
       },
       [held](test::FaultServer&, const Cli&) { return (*held)->WaitHeld(60s); }},
      {"Download",
       [](const fs::path&, test::FaultServer& s, const Game& g) {
         std::string piece = g.PieceOf("data/mid.bin", 0).url_path;
         s.Always(piece, Fault::StallAfter(20000));
         return std::function<void()>([&s, piece] { s.Clear(piece); });
       },
       [](test::FaultServer& s, const Cli&) { return s.WaitStalled(1, 60s); }},
      {"StateReset",
       [](const fs::path&, test::FaultServer& s, const Game& g) {
         std::string state = g.PieceOf("patcher/brask.state", 0).url_path;
         s.Always(state, Fault::HoldHeaders());
         return std::function<void()>([&s, state] { s.Clear(state); });
       },
       [](test::FaultServer& s, const Cli&) { return s.WaitStalled(1, 60s); }},
  };
}

class Interrupt : public EndToEnd, public ::testing::WithParamInterface<HoldPoint> {
 protected:
  void SetUp() override { ServeOn(1); }
};

TEST_P(Interrupt, PausesAndTheNextRunFinishes) {
  const HoldPoint& at = GetParam();
  test::FaultServer& server = *servers_[0];
  // Some earlier work to keep.
  std::string partial = game_.Expected().files.at("data/big.pak");
  partial.resize(3 * Game::kChunk);
  WriteFileText(dir_ / "data/big.pak.qmdl", partial);
  std::function<void()> release = at.hold(dir_, server, game_);
  const std::set<std::string> before = game_.IntactPieces(dir_);

  Cli run(Args());
  ASSERT_TRUE(at.held(server, run)) << "the run never reached the hold";
  run.Signal(SIGINT);
  run.Signal(SIGINT);  // absorbed
  release();
  CliResult r = run.Wait();

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Download pausado", &line));
  EXPECT_TRUE(line.text.ends_with("context canceled")) << line.text;
  EXPECT_EQ(r.out.find("pronto:"), std::string::npos) << r.out;
  EXPECT_TRUE(Includes(game_.IntactPieces(dir_), before));

  std::error_code ec;
  fs::remove(dir_ / "docs/notes.txt", ec);  // the held file, if there was one
  const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
  ResetRecords();
  ExpectComplete(RunCli(Args()));
  EXPECT_EQ(ObjectRequests(0), want);
}

INSTANTIATE_TEST_SUITE_P(At, Interrupt, ::testing::ValuesIn(HoldPoints()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::test
