// The command against folders that are hard on it: more files than the
// process may have open at once, a second run on a folder in use, and
// pipes and planted links where the game's files and the program's
// temporary files belong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Thousands of small files and one of several pieces: many more than the
// 64 descriptors the command is allowed in these cases.
test::MirrorSpec ManyFiles() {
  test::MirrorSpec layout;
  for (int i = 0; i < 2000; ++i) {
    layout.files.push_back(
        {"data/" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin",
         test::Bytes(100 + static_cast<size_t>(i % 7) * 150, static_cast<uint32_t>(1000 + i))});
  }
  layout.files.push_back({"data/big.pak", test::Bytes(5 * Game::kChunk + 7, 7)});
  layout.files.push_back({"patcher/brask.state", test::Bytes(300, 8)});
  layout.brask_state = "patcher/brask.state";
  return layout;
}

class Folder : public EndToEnd {};

TEST_F(Folder, ThousandsOfFilesUnderALimitOf64OpenFiles) {
  game_ = Game(ManyFiles());
  ServeOn(1);
  CliOptions limited;
  limited.max_open_files = 64;

  ExpectComplete(RunCli(Args({"-parallel", "8"}), limited));

  // A repair of every file, each damaged in place.
  for (const auto& [path, content] : game_.Expected().files) {
    std::string damaged = content.empty() ? "x" : content;
    damaged[damaged.size() / 2] ^= 1;
    WriteFileText(dir_ / path, damaged);
  }
  const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
  EXPECT_EQ(want.size(), 2000u + 1 + 1) << "every small file, one piece of the big one, the state";
  ResetRecords();
  ExpectComplete(RunCli(Args({"-parallel", "8"}), limited));
  EXPECT_EQ(ObjectRequests(0), want);
}

TEST_F(Folder, ASecondRunOnTheSameFolderFailsAtOnceAndTheFirstGoesOn) {
  ServeOn(1);
  // Everything in place but one damaged file, whose opening holds the
  // first run in its verification while the rest of the folder stays put.
  for (const auto& [path, content] : game_.Expected().files) WriteFileText(dir_ / path, content);
  for (const auto& folder : game_.Expected().dirs) fs::create_directories(dir_ / folder);
  HeldFile held(dir_ / "docs/notes.txt");
  ASSERT_TRUE(held.ok()) << held.why();
  Cli first(Args());
  ASSERT_TRUE(held.WaitHeld(60s));
  const FolderContents before = ReadFolder(dir_);
  const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
  ResetRecords();

  CliResult second = RunCli(Args(), {});
  EXPECT_EQ(second.status, 1);
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(second.err, "O instalador já está aberto", &line));
  EXPECT_EQ(line.text, "pasta em uso por outra instalação: " + dir_.string());
  EXPECT_EQ(ReadFolder(dir_), before);
  EXPECT_TRUE(ObjectRequests(0).empty());

  held.Release();
  ExpectComplete(first.Wait());
  EXPECT_EQ(ObjectRequests(0), want);
}

TEST_F(Folder, PipesAndPlantedLinksAreReplacedNeverUsed) {
  ServeOn(1);
  const fs::path victim = work_ / "victim";
  WriteFileText(victim, "someone else's file");
  const fs::path progress = work_ / "progress";
  fs::create_directories(dir_ / "docs");
  ASSERT_EQ(::mkfifo((dir_ / "docs/notes.txt").c_str(), 0644), 0);
  fs::create_directories(dir_ / "data");
  fs::create_symlink(victim, dir_ / "data/big.pak.qmdl");
  fs::create_symlink(victim, progress.string() + ".tmp");

  CliResult r = RunCli(Args({"-progress", progress.string()}), {});
  ExpectComplete(r);
  EXPECT_EQ(ReadFileText(victim), "someone else's file");
  EXPECT_EQ(ReadFileText(progress), "100|Pronto\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(progress.string() + ".tmp")));
}

}  // namespace
}  // namespace qm::test
