// A published mirror served by the fault-injecting test server, an empty
// installation folder and helpers to run qminstall-cli against them.
#ifndef QM_TESTS_E2E_FIXTURE_H_
#define QM_TESTS_E2E_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/fault_server.h"
#include "tests/support/folder_contents.h"
#include "tests/support/served_dir.h"

namespace qm::test {

struct SourceFile {
  std::string path;
  std::string content;
  bool once = false;
};

// "/objects/xx/HASH" for `bytes`, the path a mirror serves them under.
std::string ObjectURLPath(const std::string& bytes);

class E2ETest : public ::testing::Test {
 public:
  static constexpr int64_t kChunk = 65536;

  E2ETest();
  ~E2ETest() override;

  // The default game: a large file of six pieces, a small file, a file
  // installed once, an empty file and the patcher's state file, plus two
  // folders. Publish() serves it.
  static std::vector<SourceFile> DefaultFiles();

  // Publishes `files` (signed with a fresh key, whose public key becomes
  // pub_) into the served mirror.
  void Publish(const std::vector<SourceFile>& files, const std::string& brask_state,
               const std::vector<std::string>& dirs);
  void PublishDefault();

  // -manifest, -pub, -dir and -progress for this fixture, then `extra`.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const;

  // The paths of the object requests the server saw, in arrival order.
  std::vector<std::string> ObjectRequests() const;
  // The same as a set.
  std::multiset<std::string> ObjectRequestSet() const;

  // What the installation folder must hold after a complete install.
  FolderContents Expected() const;

  // The summary line for the default game.
  std::string SummaryLine() const;

  // Checks stdout of a complete run: the summary line first, `closing`
  // last, only progress lines between them.
  static void ExpectRunOutput(const std::string& out, const std::string& summary,
                              const std::string& closing);

  std::filesystem::path work_;      // private scratch space
  std::filesystem::path dir_;       // the installation folder (missing at first)
  std::filesystem::path progress_;  // the progress file
  ServedDir mirror_;
  std::unique_ptr<FaultServer> server_;
  std::vector<SourceFile> files_;
  std::vector<std::string> dirs_;
  std::string pub_;
  std::string version_ = "2026.12.20";
  int parallel_ = 0;  // the manifest's number of simultaneous downloads
};

}  // namespace qm::test

#endif  // QM_TESTS_E2E_FIXTURE_H_
