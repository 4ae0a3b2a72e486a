// The local disk fails the command: it fills up during the download (a
// small tmpfs, files repaired in place so that the free-space rule does not
// stop the run first), and the folder cannot be written by the user who
// runs the command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/ci.h"
#include "tests/support/e2e/fixture.h"
#include "tests/support/small_disk.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using test::SmallDisk;
using ::testing::HasSubstr;

test::MirrorSpec ThreeMegabytes() {
  test::MirrorSpec layout;
  layout.files = {{"data/huge.bin", test::Bytes(48 * Game::kChunk, 11)},
                  {"patcher/brask.state", test::Bytes(200, 12)},
                  {"readme.txt", "olá\n"}};
  layout.brask_state = "patcher/brask.state";
  return layout;
}

class DiskFull : public EndToEnd {};

TEST_F(DiskFull, DuringTheDownloadThenSpaceFreedAndTheRerunCompletes) {
  SmallDisk disk(work_ / "disk", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "needs a small file system: " << disk.why();
  game_ = Game(ThreeMegabytes());
  ServeOn(1);
  dir_ = work_ / "disk" / "game";
  // Every file is there, only wrong: all are repaired in place, which the
  // free-space rule does not count. 2 MiB of other data leave room for
  // about two thirds of the big file.
  for (const auto& [path, content] : game_.Expected().files) WriteFileText(dir_ / path, "x");
  WriteFileText(work_ / "disk" / "filler", std::string(2 << 20, 'f'));

  CliResult r = RunCli(Args());
  EXPECT_EQ(r.status, 1);
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "O disco encheu", &line));
  EXPECT_THAT(line.text, HasSubstr("data/huge.bin: gravação: "));
  EXPECT_THAT(line.text, HasSubstr("no space left on device"));
  EXPECT_THAT(r.err, HasSubstr("  retomando data/huge.bin em "));
  const std::set<std::string> kept = game_.IntactPieces(dir_);
  EXPECT_FALSE(kept.empty()) << "no piece was written whole before the disk filled";

  fs::remove(work_ / "disk" / "filler");
  const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
  EXPECT_LT(want.size(), game_.Pieces().size());
  ResetRecords();
  ExpectComplete(RunCli(Args()));
  EXPECT_EQ(ObjectRequests(0), want);
}

// A folder the user running the command cannot write: as nobody when the
// test runs as root, else as the test's own user with the write bits off.
struct Locked {
  std::string name;
  // Prepares `dir` (and its parent) and returns the path given to -dir.
  std::function<void(const fs::path& dir, const Game& game)> prepare;
  std::string failing_op;  // the file operation that is refused
};

void LockPath(const fs::path& p) {
  if (RunsAsRoot()) return;  // root owns it, nobody may not write it
  fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

void GiveToRunner(const fs::path& p) {
  if (!RunsAsRoot()) return;
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p << ": " << std::strerror(errno);
}

std::vector<Locked> LockedFolders() {
  return {
      {"ExistingFolder",
       [](const fs::path& dir, const Game&) {
         fs::create_directories(dir);
         LockPath(dir);
       },
       "mkdir"},
      {"MissingFolderUnderALockedParent",
       [](const fs::path& dir, const Game&) {
         fs::create_directories(dir.parent_path());
         LockPath(dir.parent_path());
       },
       "mkdir"},
      {"DamagedFileInPlace",
       [](const fs::path& dir, const Game& game) {
         for (const auto& [path, content] : game.Expected().files) {
           WriteFileText(dir / path, path == "readme.txt" ? "estragado\n" : content);
         }
         for (const auto& e : fs::recursive_directory_iterator(dir)) {
           if (e.path().filename() != "readme.txt") GiveToRunner(e.path());
         }
         GiveToRunner(dir);
         LockPath(dir / "readme.txt");
       },
       "open"},
  };
}

class Unwritable : public EndToEnd, public ::testing::WithParamInterface<Locked> {};

TEST_P(Unwritable, FolderIsRefusedAndLeftAsItWas) {
  // Without root the case falls back to the tester's own user and locked
  // modes; CI must see the command refused as an unprivileged user.
  if (test::InCI()) {
    ASSERT_TRUE(RunsAsRoot()) << "with CI=true this case must run as nobody";
  }
  ServeOn(1);
  // The scratch folder is private to root: let the runner through.
  fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  dir_ = work_ / "parent" / "game";
  fs::create_directories(work_ / "parent");
  GetParam().prepare(dir_, game_);
  const FolderContents before = ReadFolder(work_);

  CliOptions opts;
  opts.as_nobody = RunsAsRoot();
  CliResult r = RunCli(Args(), opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, game_.SummaryLine(MirrorURLs()));
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "O Windows não deixou gravar na pasta", &line));
  EXPECT_TRUE(line.text.starts_with(GetParam().failing_op + " " + work_.string())) << line.text;
  EXPECT_TRUE(line.text.ends_with(": permission denied")) << line.text;
  EXPECT_EQ(ReadFolder(work_), before);
  EXPECT_TRUE(ObjectRequests(0).empty());
}

INSTANTIATE_TEST_SUITE_P(As, Unwritable, ::testing::ValuesIn(LockedFolders()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::test
