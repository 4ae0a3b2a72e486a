// An interrupt (SIGINT) during a download, and the run that resumes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class Interrupt : public EndToEnd {
 protected:
  void SetUp() override { ServeSmallGame(); }
};

TEST_F(Interrupt, PausesTheDownloadAndTheNextRunResumes) {
  // One worker takes the pieces largest first; the small file config/user.cfg
  // comes after every piece of data/big.pak and stalls.
  std::string stalled = ObjectURLPathOfBytes(game_.ContentOf("config/user.cfg"));
  server().Always(stalled, Fault::StallAfter(10));

  Cli run(Args({"-parallel", "1"}));
  ASSERT_TRUE(server().WaitStalled(1, 60s)) << "the download never reached the stalled file";
  // The download's first report passes the throttle and reaches the console.
  ASSERT_TRUE(run.WaitForOutput("baixando ", 60s));
  run.Interrupt();
  run.Interrupt();  // a second interrupt is absorbed
  CliResult r = run.Wait();

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, SummaryLine().size()), SummaryLine());
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("pronto:")));
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("(^|\n)Download pausado: Abra o instalador de novo quando quiser: ele "
                        "continua de onde parou\\. \\([^\n]*context canceled\\)\n$")))
      << r.err;
  std::string progress = ReadFileText(progress_);
  EXPECT_TRUE(std::regex_match(
      progress, std::regex("\\d{1,2}\\|[^\n]+ de 321 KB \u00b7 [^\n]+/s \u00b7 faltam [^\n]+\n")))
      << progress;

  // The pieces that arrived whole stay on disk.
  std::set<std::string> delivered;
  for (const RecordedRequest& req : server().Requests()) {
    if (req.path.rfind("/objects/", 0) == 0 && req.status == 200 && req.path != stalled &&
        req.body_bytes_sent > 0) {
      delivered.insert(req.path);
    }
  }
  std::set<std::string> big_pieces;
  for (int k = 0; k < 6; ++k) {
    big_pieces.insert(ObjectURLPathOfBytes(
        game_.ContentOf("data/big.pak").substr(k * Game::kChunk, Game::kChunk)));
  }
  EXPECT_EQ(delivered, big_pieces);

  server().Clear(stalled);
  server().ResetRecords();
  CliResult again = RunCli(Args());
  EXPECT_EQ(again.status, 0) << again.err;
  ExpectRunOutput(again.out, SummaryLine(), "pronto: 412 B baixados, 5 arquivos regravados de 5\n");
  EXPECT_EQ(ReadFolder(dir_), Expected());
  EXPECT_EQ(ReadFileText(progress_), "100|Pronto\n");
  // The empty file's temporary file was created by the first run, so it
  // is complete and needs no request.
  std::multiset<std::string> want = {stalled,
                                     ObjectURLPathOfBytes(game_.ContentOf("patcher/brask.state")),
                                     ObjectURLPathOfBytes(game_.ContentOf("readme.txt"))};
  EXPECT_EQ(ObjectRequests(), want);
}

// The pause between two interrupts in round `round`: mostly a millisecond,
// and in every fourth round a few more, so that the second one also falls
// at the very end of a slower process's failure path.
std::chrono::microseconds Gap(int round) {
  if (round % 4 != 3) return 1ms;
  return std::chrono::microseconds(1000 + 500 * ((round / 4) % 8));
}

// The run is interrupted twice, about a millisecond apart, while a download
// is stalled: the second interrupt lands while the first one's failure path
// ends the process, and must be absorbed there too. Each round is a fresh
// process; the pieces earlier rounds wrote stay and are verified again.
TEST_F(Interrupt, ASecondInterruptAMillisecondLaterNeverKillsTheProcess) {
  std::string stalled = ObjectURLPathOfBytes(game_.ContentOf("config/user.cfg"));
  server().Always(stalled, Fault::StallAfter(10));
  constexpr int kRounds = 60;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    Cli run(Args({"-parallel", "1"}));
    ASSERT_TRUE(server().WaitStalled(1, 60s)) << "round " << round;
    run.Interrupt();
    std::this_thread::sleep_for(Gap(round));
    run.Interrupt();
    CliResult r = run.Wait();
    if (r.signal != 0) ++killed;
    EXPECT_EQ(r.status, 1) << "round " << round << ", signal " << r.signal;
    EXPECT_THAT(r.err, HasSubstr("Download pausado: ")) << "round " << round;
    // The stalled response ends once the server sees the client gone; the
    // next round's WaitStalled(1) must not count it.
    ASSERT_TRUE(server().WaitNoneStalled(60s)) << "round " << round;
  }
  EXPECT_EQ(killed, 0) << "of " << kRounds << " runs";
}

}  // namespace
}  // namespace qm::test
