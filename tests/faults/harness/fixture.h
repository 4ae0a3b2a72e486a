// The common ground of the fault cases: a scratch folder, the installation
// folder inside it (missing at first), the default game published into a
// served mirror folder, and fault-injecting servers over that mirror.
#ifndef QM_TESTS_FAULTS_HARNESS_FIXTURE_H_
#define QM_TESTS_FAULTS_HARNESS_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/faults/harness/child.h"
#include "tests/faults/harness/game.h"
#include "tests/support/fault_server.h"
#include "tests/support/held_open.h"
#include "tests/support/served_dir.h"

namespace qm::faults {

using namespace std::chrono_literals;

class FaultCase : public ::testing::Test {
 protected:
  FaultCase();
  ~FaultCase() override;

  // Starts `n` fault servers over the mirror folder and publishes the game
  // with them as its mirrors, in order.
  void ServeOn(int n);
  // Publishes the game into the mirror folder with these mirrors.
  void Publish(std::vector<std::string> mirrors);
  // The manifest's address on server 0.
  std::string ManifestURL() const { return servers_[0]->URL("/manifest.json"); }
  const std::vector<std::string>& MirrorURLs() const { return mirrors_; }
  // -manifest, -pub and -dir for server 0 and dir_, then `extra`.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const {
    return game_.Args(ManifestURL(), dir_, extra);
  }
  // The object requests server `i` saw.
  std::multiset<std::string> ObjectRequests(int i) const;
  void ResetRecords();

  // Checks a complete run: status 0, the summary line first, the closing
  // line last, and the folder exactly as the game wants it.
  void ExpectComplete(const RunResult& r) const;

  std::filesystem::path work_;
  std::filesystem::path dir_;
  Game game_{Game::DefaultSpec()};
  test::ServedDir mirror_;
  std::vector<std::unique_ptr<test::FaultServer>> servers_;
  std::vector<std::string> mirrors_;
};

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
  std::unique_ptr<test::HeldOpen> held_;
};

// Polls `done` every 10 ms until it holds or `timeout` passes.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace qm::faults

#endif  // QM_TESTS_FAULTS_HARNESS_FIXTURE_H_
