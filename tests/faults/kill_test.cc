// The command killed with SIGKILL in the middle of its work: during the
// verification, at several points of the download, and while it finishes.
// Nothing intact is lost, and the next run ends with the exact folder,
// fetching only what is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using test::Fault;

class Kill : public EndToEnd {
 protected:
  void SetUp() override { ServeOn(1); }

  // `content` with the pieces not in `keep` zeroed, written to `path`.
  void WriteWithPieces(const fs::path& path, const std::string& file,
                       const std::set<size_t>& keep) {
    std::string bytes = game_.Expected().files.at(file);
    for (const Piece& p : game_.Pieces()) {
      if (p.file == file && !keep.count(p.index)) {
        std::fill_n(bytes.begin() + p.offset, p.bytes.size(), '\0');
      }
    }
    WriteFileText(path, bytes);
  }

  // Runs the command with `args` until it asks for `held`, whose answer
  // never comes, and kills it there; returns once the server has let go of
  // that answer, so that the next run's requests are its own.
  CliResult KillWhileHeld(const std::string& held, const std::vector<std::string>& args) {
    server().Always(held, Fault::HoldHeaders());
    Cli run(args);
    EXPECT_TRUE(server().WaitStalled(1, 60s));
    run.Signal(SIGKILL);
    CliResult r = run.Wait();
    server().Clear(held);
    EXPECT_TRUE(server().WaitNoneStalled(60s));
    return r;
  }

  // A last, fault-free run finishes the job and fetches exactly what is
  // missing.
  void ExpectRerunFinishes() {
    const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
    ResetRecords();
    CliResult r = RunCli(Args());
    ExpectComplete(r);
    EXPECT_EQ(ObjectRequests(0), want);
  }
};

TEST_F(Kill, DuringVerification) {
  // Earlier work of every kind: a partial temporary file, a damaged
  // finished file, a complete temporary file one byte too long (moved into
  // place and cut by the verification), and a damaged file whose opening
  // holds one of the two verification workers.
  WriteWithPieces(dir_ / "data/big.pak.qmdl", "data/big.pak", {0, 2, 4});
  WriteWithPieces(dir_ / "data/mid.bin", "data/mid.bin", {0, 2});
  WriteFileText(dir_ / "readme.txt.qmdl", "olá, mundo\nX");
  WriteFileText(dir_ / "patcher/brask.state", game_.Expected().files.at("patcher/brask.state"));
  HeldFile held(dir_ / "docs/notes.txt");
  ASSERT_TRUE(held.ok()) << held.why();
  const std::set<std::string> before = game_.IntactPieces(dir_);

  Cli run(Args({"-parallel", "1"}));
  ASSERT_TRUE(held.WaitHeld(60s));
  // The other worker goes on meanwhile: wait for its last change.
  ASSERT_TRUE(PollUntil([&] { return ReadFileText(dir_ / "readme.txt") == "olá, mundo\n"; }, 60s));
  run.Signal(SIGKILL);
  CliResult r = run.Wait();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(ObjectRequests(0).empty());
  EXPECT_TRUE(Includes(game_.IntactPieces(dir_), before));
  EXPECT_FALSE(fs::exists(dir_ / "readme.txt.qmdl"));

  held.Remove();  // the test's hold, not the program's state
  ExpectRerunFinishes();
}

TEST_F(Kill, AtSeveralPointsOfTheDownload) {
  // One worker takes the pieces largest first: the 64 KiB pieces of
  // data/big.pak, then those of data/mid.bin, then the small ones. Each run
  // is killed while one piece is half sent.
  struct Point {
    std::string file;
    size_t piece;
    int64_t after;
  };
  const Point points[] = {
      {"data/big.pak", 2, 30000}, {"data/mid.bin", 1, 1000}, {"readme.txt", 0, 5}};
  for (const Point& at : points) {
    SCOPED_TRACE(at.file + "#" + std::to_string(at.piece));
    const std::string stalled = game_.PieceOf(at.file, at.piece).url_path;
    const std::set<std::string> before = game_.IntactPieces(dir_);
    const std::multiset<std::string> missing = game_.RequestsToFinish(dir_);
    ResetRecords();
    server().Always(stalled, Fault::StallAfter(at.after));

    Cli run(Args({"-parallel", "1"}));
    ASSERT_TRUE(server().WaitStalled(1, 60s));
    run.Signal(SIGKILL);
    CliResult r = run.Wait();
    server().Clear(stalled);
    EXPECT_EQ(r.signal, SIGKILL);
    // The server notices the dead client only at its next look at the
    // socket; until then its stalled response still counts, and the next
    // point's WaitStalled(1) would return before that run even started.
    ASSERT_TRUE(server().WaitNoneStalled(60s));

    const std::set<std::string> after = game_.IntactPieces(dir_);
    EXPECT_TRUE(Includes(after, before));
    EXPECT_GT(after.size(), before.size()) << "the run before the kill delivered nothing";
    // No piece that was intact was fetched again.
    for (const std::string& p : ObjectRequests(0)) EXPECT_TRUE(missing.count(p)) << p;
  }
  ExpectRerunFinishes();
}

TEST_F(Kill, WhileFinishing) {
  // Every file is finished before the patcher's state file is fetched:
  // hold that fetch and kill the run there.
  const std::string state = game_.PieceOf("patcher/brask.state", 0).url_path;
  EXPECT_EQ(KillWhileHeld(state, Args()).signal, SIGKILL);

  FolderContents want = game_.Expected();
  want.files.erase("patcher/brask.state");
  for (const char* d : {"patcher", "saves", "logs", "logs/old"}) want.dirs.erase(d);
  EXPECT_EQ(ReadFolder(dir_), want);

  ExpectRerunFinishes();
  EXPECT_EQ(ObjectRequests(0), std::multiset<std::string>{state});
}

TEST_F(Kill, DuringTheStateResetOfARepair) {
  // A complete folder whose patcher has moved its state on, and one damaged
  // file: the run repairs it, so the state goes back to the base. Killed
  // while that base is fetched, the run leaves the state file missing, and
  // the next run puts the base back although nothing else needs fixing.
  ExpectComplete(RunCli(Args()));
  WriteFileText(dir_ / "patcher/brask.state", "the patcher's newer state");
  WriteFileText(dir_ / "readme.txt", "olá, MUNDO\n");
  const std::string state = game_.PieceOf("patcher/brask.state", 0).url_path;
  ResetRecords();
  EXPECT_EQ(KillWhileHeld(state, Args()).signal, SIGKILL);
  EXPECT_EQ(ReadFileText(dir_ / "readme.txt"), "olá, mundo\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "patcher/brask.state"));

  ExpectRerunFinishes();
  EXPECT_EQ(ObjectRequests(0), std::multiset<std::string>{state});
}

// An update that moves a file (its pieces copied from the old name), drops
// one and adds one, killed while it works: while the new file's piece is
// held, and while the patcher state is fetched once every copy is done,
// just before the dropped files go. Every kill leaves the old files in
// place, and the rerun ends exact without downloading the moved file.
TEST_F(Kill, DuringTheCopiesAndRemovalsOfAnUpdate) {
  ExpectComplete(RunCli(Args()));
  const std::string big = game_.Expected().files.at("data/big.pak");
  const std::string notes = game_.Expected().files.at("docs/notes.txt");
  MirrorSpec next = game_.layout();
  std::erase_if(next.files, [](const MirrorFile& f) { return f.path == "docs/notes.txt"; });
  for (MirrorFile& f : next.files) {
    if (f.path == "data/big.pak") f.path = "data/moved/big.pak";
  }
  next.files.push_back({"new.txt", "novo\n"});
  game_ = game_.NextRelease(next, "2.0");
  Publish(MirrorURLs());

  const std::vector<std::string> holds = {game_.PieceOf("new.txt", 0).url_path,
                                          game_.PieceOf("patcher/brask.state", 0).url_path};
  for (const std::string& held : holds) {
    SCOPED_TRACE(held);
    EXPECT_EQ(KillWhileHeld(held, Args()).signal, SIGKILL);
    EXPECT_EQ(ReadFileText(dir_ / "data/big.pak"), big) << "a source stays until the run succeeds";
    EXPECT_EQ(ReadFileText(dir_ / "docs/notes.txt"), notes);
  }

  ResetRecords();
  ExpectComplete(RunCli(Args()));
  for (const std::string& p : ObjectRequests(0)) {
    for (const Piece& piece : game_.Pieces()) {
      if (piece.file == "data/moved/big.pak") {
        EXPECT_NE(p, piece.url_path) << "copied, not fetched";
      }
    }
  }
}

}  // namespace
}  // namespace qm::test
