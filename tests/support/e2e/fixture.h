// The common ground of the end-to-end cases: a scratch folder, the
// installation folder inside it (missing at first), a game published into a
// served mirror folder, fault-injecting servers over that mirror, and the
// arguments and checks of a run of the command against them.
//
//   class Repair : public EndToEnd {};
//   TEST_F(Repair, ...) {
//     ServeOn(2);                          // publish game_, listing both servers
//     server(0).Always(path, Fault::WrongBytes());
//     CliResult r = RunCli(Args({"-parallel", "1"}));
//     ExpectComplete(r);                   // status 0, the output, the folder
//     EXPECT_EQ(ObjectRequests(1), want);  // what the second server was asked
//   }
#ifndef QM_TESTS_SUPPORT_E2E_FIXTURE_H_
#define QM_TESTS_SUPPORT_E2E_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/e2e/cli.h"
#include "tests/support/e2e/game.h"
#include "tests/support/fault_server.h"
#include "tests/support/held_open.h"
#include "tests/support/served_dir.h"

namespace qm::test {

using namespace std::chrono_literals;

class EndToEnd : public ::testing::Test {
 public:
  EndToEnd();
  ~EndToEnd() override;

  // Starts `n` fault servers over the mirror folder and publishes the game
  // with them as its mirrors, in order. With `listed` false the manifest
  // lists no mirror, and the command uses the manifest's own folder.
  void ServeOn(int n, bool listed = true);
  // Publishes the game into the mirror folder with these mirrors.
  void Publish(std::vector<std::string> mirrors);
  // The plain runs of tests/e2e: the small game (Game::SmallSpec(), asking
  // for `parallel` downloads) served by one server from the manifest's own
  // folder, and a progress file for every run.
  void ServeSmallGame(int64_t parallel = 0);
  FaultServer& server(int i = 0) { return *servers_[static_cast<size_t>(i)]; }
  // The manifest's address on server 0.
  std::string ManifestURL() const { return servers_[0]->URL("/manifest.json"); }
  // The mirrors the command uses, as its summary line lists them.
  std::vector<std::string> MirrorURLs() const;
  // -manifest, -pub and -dir for server 0 and dir_, -progress when
  // progress_ is set, then `extra`.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const;
  // The object requests server `i` saw.
  std::multiset<std::string> ObjectRequests(int i = 0) const;
  void ResetRecords();

  // What the installation folder holds after a complete run: the game's
  // files and folders, and the record of the release as it was served.
  FolderContents Expected() const;
  // The summary line of a run against these mirrors.
  std::string SummaryLine() const { return game_.SummaryLine(MirrorURLs()); }
  // Checks a complete run: status 0, the summary line first, the closing
  // line last, and the folder exactly as the game wants it.
  void ExpectComplete(const CliResult& r) const;

  std::filesystem::path work_;      // private scratch space
  std::filesystem::path dir_;       // the installation folder (missing at first)
  std::filesystem::path progress_;  // the progress file Args() names; empty: none
  Game game_{Game::DefaultSpec()};
  ServedDir mirror_;
  std::vector<std::unique_ptr<FaultServer>> servers_;
  std::vector<std::string> mirrors_;  // as the manifest lists them
};

// Checks the standard output of a complete run: the summary line first,
// `closing` last, and only progress lines between them.
void ExpectRunOutput(const std::string& out, const std::string& summary,
                     const std::string& closing);

// A damaged file where the game wants one, whose opening by the command is
// held until Release: the run that verifies it waits in the open call for
// as long as the test says, then finds the file damaged. Opens by the test
// itself pass at once.
class HeldFile {
 public:
  explicit HeldFile(std::filesystem::path path);

  bool ok() const { return held_->ok(); }
  const std::string& why() const { return held_->why(); }
  // Waits until the command is held opening the file.
  bool WaitHeld(std::chrono::milliseconds timeout) { return held_->WaitHeld(timeout); }
  void Release() { held_->Release(); }
  void Remove();

 private:
  std::filesystem::path path_;
  std::unique_ptr<HeldOpen> held_;
};

// Polls `done` every 10 ms until it holds or `timeout` passes.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_E2E_FIXTURE_H_
