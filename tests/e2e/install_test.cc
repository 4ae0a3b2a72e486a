// Installs and repairs of a folder, run by the command end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

// The whole of stderr in a run that restores the patcher state. Tests compare it with equality, so
// the two leading spaces and the newline count.
const char kStateLog[] = "  estado do patcher volta para a base (patcher/brask.state)\n";

// A published small game for each test, with helpers that turn its contents into object paths.
// They are public because the functions in the RepairCase table call them from outside the class.
class Install : public EndToEnd {
 public:
  void SetUp() override { ServeSmallGame(); }

  // Pieces count from 0. substr cuts the last one short: piece 5 starts at 327680 and holds the
  // remaining 1000 bytes. From 6 on the start lies past the end and substr throws
  // std::out_of_range.
  std::string Piece(int k) const {
    const std::string& big = game_.ContentOf("data/big.pak");
    return big.substr(k * Game::kChunk, Game::kChunk);
  }
  std::string PieceObject(int k) const { return ObjectURLPathOfBytes(Piece(k)); }
  std::string FileObject(const std::string& path) const {
    return ObjectURLPathOfBytes(game_.ContentOf(path));
  }

  // A complete install, checked, with the server's records reset after it.
  void InstallFresh() {
    CliResult r = RunCli(Args());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(ReadFolder(dir_), Expected());
    // Without this the repair that follows would be charged with the objects of the first install.
    server().ResetRecords();
  }
};

TEST_F(Install, FreshInstallThenNothingToDo) {
  CliResult r = RunCli(Args({"-parallel", "-3"}));  // below 1: the default count
  EXPECT_EQ(r.status, 0) << r.err;
  // 328680 bytes of data/big.pak, 100 of config/user.cfg, 12 of readme.txt and 300 of
  // patcher/brask.state make 329092, or 321 KB of 1024 bytes.
  ExpectRunOutput(r.out, SummaryLine(), "pronto: 321 KB baixados, 5 arquivos regravados de 5\n");
  EXPECT_EQ(r.err, kStateLog);
  EXPECT_EQ(ReadFolder(dir_), Expected());  // no ".qmdl" left, the manifest's folders made
  EXPECT_EQ(ReadFileText(progress_), "100|Pronto\n");
  EXPECT_FALSE(fs::exists(progress_.string() + ".tmp"));

  // A multiset, so that an object requested twice fails the comparison. The empty file costs a
  // request too; the 1000-byte tail of data/big.pak is listed here and its five full pieces are
  // added by the loop.
  std::multiset<std::string> want = {
      FileObject("config/user.cfg"), FileObject("data/empty.dat"),
      FileObject("patcher/brask.state"), FileObject("readme.txt"),
      ObjectURLPathOfBytes(game_.ContentOf("data/big.pak").substr(5 * Game::kChunk))};
  for (int k = 0; k < 5; ++k) want.insert(PieceObject(k));
  EXPECT_EQ(ObjectRequests(), want);

  server().ResetRecords();
  // Otherwise the last check could pass on the file that the first run left.
  fs::remove(progress_);
  r = RunCli(Args());
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectRunOutput(r.out, SummaryLine(), "pronto: 0 B baixados, 0 arquivos regravados de 5\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(ObjectRequests(), IsEmpty());
  EXPECT_EQ(ReadFolder(dir_), Expected());
  EXPECT_EQ(ReadFileText(progress_), "100|Pronto\n");
}

// A -parallel value that an int cannot hold still means what it says: a
// huge count is as many workers as the engine allows, a hugely negative one
// the manifest's number, never whatever its low 32 bits happen to be.
class ParallelOption : public EndToEnd {
 protected:
  // Two differs from the 8 of a huge value and from the 1 that low bits would give, so each wrong
  // reading shows.
  void SetUp() override { ServeSmallGame(/*parallel=*/2); }
};

TEST_F(ParallelOption, ValuesBeyondAnIntAreClampedNotCut) {
  struct Case {
    const char* value;
    int held;  // requests the workers must have open at once
  } cases[] = {
      {"4294967296", 8},   // 2^32, low bits 0: the manifest's 2 if cut
      {"4294967297", 8},   // low bits 1: one worker if cut
      {"-4294967295", 2},  // low bits 1: one worker if cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-parallel ") + c.value);
    // Over a complete folder the run would request no object and nothing could be held.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    server().ResetRecords();
    // Every object answer waits before its headers, so each worker stays in
    // its first request; the eight objects of the game can all be held.
    server().Always("/objects/*", Fault::HoldHeaders());
    Cli run(Args({"-parallel", c.value}));
    EXPECT_TRUE(server().WaitStalled(c.held, 20s)) << "held: " << server().StalledNow();
    // Cleared before the release, since a freed worker goes on to its next object and that answer
    // must not be held as well.
    server().Clear("/objects/*");
    server().ReleaseStalls();
    CliResult r = run.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFolder(dir_), Expected());
    // An answer still held here would count towards the next value's workers.
    ASSERT_TRUE(server().WaitNoneStalled(10s));
  }
}

// One repair of an installed folder: what is damaged, and what the run
// must fetch and report.
struct RepairCase {
  // Also the source of the test's name, so two rows must still differ once spaces and punctuation
  // have become underscores.
  const char* name;
  std::function<void(Install&)> damage;
  const char* closing;
  // A function, not a value: the table is built when the tests are registered, before a fixture
  // has published the game whose contents give the paths.
  std::function<std::multiset<std::string>(Install&)> objects;  // requests expected
  bool state_restored;                                          // the patcher state log line
  // Null where the folder must equal the published game again.
  std::function<void(Install&, FolderContents&)> expect;        // changes to the expected folder
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class Repair : public Install, public ::testing::WithParamInterface<RepairCase> {};

// Requests are compared exactly, so an object fetched without need fails as surely as one left
// out.
TEST_P(Repair, FetchesOnlyWhatIsMissing) {
  const RepairCase& c = GetParam();
  InstallFresh();
  c.damage(*this);

  CliResult r = RunCli(Args());
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectRunOutput(r.out, SummaryLine(), c.closing);
  EXPECT_EQ(r.err, c.state_restored ? kStateLog : "");
  EXPECT_EQ(ObjectRequests(), c.objects(*this));
  FolderContents want = Expected();
  // An empty std::function must not be called: it would throw std::bad_function_call.
  if (c.expect) c.expect(*this, want);
  EXPECT_EQ(ReadFolder(dir_), want);
  EXPECT_EQ(ReadFileText(progress_), "100|Pronto\n");
}

fs::path Big(Install& t) { return t.dir_ / "data/big.pak"; }

// The copy keeps its length, so only the contents give the damage away. XOR with a non-zero mask
// changes the byte whatever it was. `at` must be below the size.
std::string Corrupted(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5a);
  return s;
}

// A rewritten file brings patcher/brask.state back with it, which adds 300 bytes and one file to
// the closing line: a missing readme.txt of 12 bytes is reported as 312 B and two files.
INSTANTIATE_TEST_SUITE_P(
    E2E, Repair,
    ::testing::Values(
        RepairCase{"damaged piece in the middle of the large file",
                   [](Install& t) {
                     // Offset 131082 lies in piece 2, which spans 131072 to 196607. That piece and
                     // the state file make 65836 bytes, shown as 64 KB; the other five pieces are
                     // kept.
                     WriteFileText(Big(t),
                                   Corrupted(t.game_.ContentOf("data/big.pak"), 2 * 65536 + 10));
                   },
                   "pronto: 64 KB baixados, 2 arquivos regravados de 5\n",
                   [](Install& t) {
                     return std::multiset<std::string>{t.PieceObject(2),
                                                       t.FileObject("patcher/brask.state")};
                   },
                   true, nullptr},
        RepairCase{"file longer than the manifest says",
                   [](Install& t) {
                     // The first 12 bytes are right and only "sobra" is too much, so readme.txt is
                     // rewritten without a request and the 300 B are the state file's.
                     WriteFileText(t.dir_ / "readme.txt",
                                   t.game_.ContentOf("readme.txt") + "sobra");
                   },
                   "pronto: 300 B baixados, 2 arquivos regravados de 5\n",
                   [](Install& t) {
                     return std::multiset<std::string>{t.FileObject("patcher/brask.state")};
                   },
                   true, nullptr},
        RepairCase{"partial temporary file of an earlier run",
                   [](Install& t) {
                     fs::remove(Big(t));
                     // Three whole pieces and 500 bytes of the fourth. The incomplete piece is
                     // fetched again in full: 2 * 65536 + 1000 + 300 bytes is 132372, shown as 129
                     // KB.
                     WriteFileText(Big(t).string() + ".qmdl",
                                   t.game_.ContentOf("data/big.pak").substr(0, 3 * 65536 + 500));
                   },
                   "pronto: 129 KB baixados, 2 arquivos regravados de 5\n",
                   [](Install& t) {
                     return std::multiset<std::string>{
                         t.PieceObject(3), t.PieceObject(4),
                         ObjectURLPathOfBytes(t.game_.ContentOf("data/big.pak").substr(5 * 65536)),
                         t.FileObject("patcher/brask.state")};
                   },
                   true, nullptr},
        RepairCase{"complete temporary file is moved into place",
                   [](Install& t) { fs::rename(Big(t), Big(t).string() + ".qmdl"); },
                   "pronto: 300 B baixados, 2 arquivos regravados de 5\n",
                   [](Install& t) {
                     // No piece of data/big.pak is requested, yet moving it into place counts as a
                     // rewrite, so the state file follows.
                     return std::multiset<std::string>{t.FileObject("patcher/brask.state")};
                   },
                   true, nullptr},
        RepairCase{"stale temporary file beside a complete file is removed",
                   [](Install& t) { WriteFileText(Big(t).string() + ".qmdl", "velho"); },
                   "pronto: 0 B baixados, 0 arquivos regravados de 5\n",
                   [](Install&) { return std::multiset<std::string>{}; }, false, nullptr},
        RepairCase{
            "file marked once is kept as the user changed it",
            [](Install& t) { WriteFileText(t.dir_ / "config/user.cfg", "volume=3\n"); },
            "pronto: 0 B baixados, 0 arquivos regravados de 5\n",
            [](Install&) { return std::multiset<std::string>{}; }, false,
            [](Install&, FolderContents& want) { want.files["config/user.cfg"] = "volume=3\n"; }},
        RepairCase{"file marked once is installed when missing",
                   [](Install& t) { fs::remove(t.dir_ / "config/user.cfg"); },
                   "pronto: 400 B baixados, 2 arquivos regravados de 5\n",
                   [](Install& t) {
                     return std::multiset<std::string>{t.FileObject("config/user.cfg"),
                                                       t.FileObject("patcher/brask.state")};
                   },
                   true, nullptr},
        RepairCase{"manifest folders are made again",
                   [](Install& t) { fs::remove_all(t.dir_ / "logs"); },
                   "pronto: 0 B baixados, 0 arquivos regravados de 5\n",
                   [](Install&) { return std::multiset<std::string>{}; }, false, nullptr},
        RepairCase{"patcher state file missing is restored alone",
                   [](Install& t) { fs::remove(t.dir_ / "patcher/brask.state"); },
                   "pronto: 300 B baixados, 1 arquivos regravados de 5\n",
                   [](Install& t) {
                     return std::multiset<std::string>{t.FileObject("patcher/brask.state")};
                   },
                   true, nullptr},
        RepairCase{
            "patcher state file present and nothing else changed stays",
            [](Install& t) { WriteFileText(t.dir_ / "patcher/brask.state", "jogado"); },
            "pronto: 0 B baixados, 0 arquivos regravados de 5\n",
            [](Install&) { return std::multiset<std::string>{}; }, false,
            [](Install&, FolderContents& want) { want.files["patcher/brask.state"] = "jogado"; }},
        RepairCase{"patcher state file goes back to the base when another file is rewritten",
                   [](Install& t) {
                     // This change alone would be kept, as the row before shows; the missing
                     // readme.txt is what makes the run undo it.
                     WriteFileText(t.dir_ / "patcher/brask.state", "jogado");
                     fs::remove(t.dir_ / "readme.txt");
                   },
                   "pronto: 312 B baixados, 2 arquivos regravados de 5\n",
                   [](Install& t) {
                     return std::multiset<std::string>{t.FileObject("readme.txt"),
                                                       t.FileObject("patcher/brask.state")};
                   },
                   true, nullptr}),
    [](const ::testing::TestParamInfo<RepairCase>& info) {
      // GoogleTest accepts only letters, digits and underscores here: "manifest folders are made
      // again" becomes manifest_folders_are_made_again.
      std::string name;
      for (const char* p = info.param.name; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

TEST_F(Install, BlankFolderNameIsUsedAsGiven) {
  CliOptions in_work;
  in_work.cwd = work_.string();
  CliResult r = RunCli(Args({"-dir", " "}), in_work);
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectRunOutput(r.out, SummaryLine(), "pronto: 321 KB baixados, 5 arquivos regravados de 5\n");
  EXPECT_EQ(ReadFolder(work_ / " "), Expected());
  // Args already passes -dir for dir_, so this shows that the later -dir replaced it.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Install, ProgressFileInAMissingFolder) {
  // Progress reporting is optional to the run: failing to write the file changes neither the exit
  // status nor the output, and the folder is not created for it.
  fs::path progress = work_ / "missing" / "progress.txt";
  std::vector<std::string> args = Args({"-progress", progress.string()});
  CliResult r = RunCli(args);
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectRunOutput(r.out, SummaryLine(), "pronto: 321 KB baixados, 5 arquivos regravados de 5\n");
  EXPECT_EQ(r.err, kStateLog);
  EXPECT_EQ(ReadFolder(dir_), Expected());
  EXPECT_FALSE(fs::exists(work_ / "missing"));
}

}  // namespace
}  // namespace qm::test
