// The fault cases' oracle, Game::RequestsToFinish, against folders whose
// answer is written out by hand: it decides what the kill, interrupt,
// disk-full, nginx and soak cases expect a rerun to fetch, so it must not
// share a fault with the verification it stands in for.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/e2e/game.h"
#include "tests/support/served_dir.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

class GameOracle : public ::testing::Test {
 public:
  GameOracle() : game_(Game::DefaultSpec()), dir_(scratch_.path() / "game") {}

  void InstallComplete() {
    for (const auto& [path, content] : game_.Expected().files) WriteFileText(dir_ / path, content);
  }
  // The object paths of pieces named "file#index".
  std::multiset<std::string> Objects(const std::vector<std::string>& keys) const {
    std::multiset<std::string> out;
    for (const std::string& key : keys) {
      const size_t hash = key.rfind('#');
      out.insert(game_.PieceOf(key.substr(0, hash), std::stoul(key.substr(hash + 1))).url_path);
    }
    return out;
  }
  void Flip(const std::string& path, size_t at) {
    std::string bytes = ReadFileText(dir_ / path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    WriteFileText(dir_ / path, bytes);
  }

  test::ServedDir scratch_;
  Game game_;
  fs::path dir_;
};

TEST_F(GameOracle, RequestsToFinishLiteralCases) {
  const int64_t kChunk = Game::kChunk;
  struct Case {
    const char* name;
    std::function<void(GameOracle&)> prepare;  // on top of a complete folder, unless empty
    bool start_complete;
    std::vector<std::string> want;
  } cases[] = {
      {"empty folder: every piece and the state file",
       nullptr,
       false,
       {"config/user.cfg#0", "data/big.pak#0", "data/big.pak#1", "data/big.pak#2", "data/big.pak#3",
        "data/big.pak#4", "data/big.pak#5", "data/big.pak#6", "data/empty.dat#0", "data/mid.bin#0",
        "data/mid.bin#1", "data/mid.bin#2", "docs/notes.txt#0", "patcher/brask.state#0",
        "readme.txt#0"}},
      {"complete: nothing", nullptr, true, {}},
      {"state file gone: only it",
       [](GameOracle& t) { fs::remove(t.dir_ / "patcher/brask.state"); },
       true,
       {"patcher/brask.state#0"}},
      {"state file changed: left alone",
       [](GameOracle& t) { WriteFileText(t.dir_ / "patcher/brask.state", "the game's own"); },
       true,
       {}},
      {"one byte of a piece flipped: that piece and the state file",
       [](GameOracle& t) { t.Flip("data/big.pak", 3 * kChunk + 7); },
       true,
       {"data/big.pak#3", "patcher/brask.state#0"}},
      {"install-once file changed: left alone",
       [](GameOracle& t) { WriteFileText(t.dir_ / "config/user.cfg", "edited by the player"); },
       true,
       {}},
      {"install-once file gone: it and the state file",
       [](GameOracle& t) { fs::remove(t.dir_ / "config/user.cfg"); },
       true,
       {"config/user.cfg#0", "patcher/brask.state#0"}},
      {"file too long: no piece, but it is cut, so the state file",
       [](GameOracle& t) {
         WriteFileText(t.dir_ / "data/mid.bin", ReadFileText(t.dir_ / "data/mid.bin") + "junk");
       },
       true,
       {"patcher/brask.state#0"}},
      {"file cut short inside its last piece: that piece and the state file",
       [](GameOracle& t) { fs::resize_file(t.dir_ / "data/mid.bin", 2 * kChunk + 2); },
       true,
       {"data/mid.bin#2", "patcher/brask.state#0"}},
      {"file gone, its first three pieces in the temporary file",
       [](GameOracle& t) {
         const std::string big = ReadFileText(t.dir_ / "data/big.pak");
         fs::remove(t.dir_ / "data/big.pak");
         WriteFileText(t.dir_ / "data/big.pak.qmdl", big.substr(0, 3 * kChunk));
       },
       true,
       {"data/big.pak#3", "data/big.pak#4", "data/big.pak#5", "data/big.pak#6",
        "patcher/brask.state#0"}},
      {"finished file present: a stale temporary file beside it is not looked at",
       [](GameOracle& t) { WriteFileText(t.dir_ / "readme.txt.qmdl", "stale"); },
       true,
       {}},
      {"empty file gone: its one empty object and the state file",
       [](GameOracle& t) { fs::remove(t.dir_ / "data/empty.dat"); },
       true,
       {"data/empty.dat#0", "patcher/brask.state#0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    if (c.start_complete) InstallComplete();
    if (c.prepare) c.prepare(*this);
    EXPECT_EQ(game_.RequestsToFinish(dir_), Objects(c.want));
  }
}

TEST_F(GameOracle, IntactPiecesOfAnInterruptedFile) {
  // big.pak gone; its temporary file has pieces 0 and 2 whole and piece 1
  // damaged; mid.bin whole; nothing else.
  const std::string big = game_.Expected().files.at("data/big.pak");
  std::string partial = big.substr(0, 3 * Game::kChunk);
  partial[Game::kChunk + 5] ^= 0x01;
  WriteFileText(dir_ / "data/big.pak.qmdl", partial);
  WriteFileText(dir_ / "data/mid.bin", game_.Expected().files.at("data/mid.bin"));
  EXPECT_EQ(game_.IntactPieces(dir_),
            (std::set<std::string>{"data/big.pak#0", "data/big.pak#2", "data/mid.bin#0",
                                   "data/mid.bin#1", "data/mid.bin#2"}));
}

TEST_F(GameOracle, SummaryLineOfTheDefaultGame) {
  // 100 + 6 * 65536 + 1000 + 0 + 2 * 65536 + 5 + 5000 + 300 + 12 = 530705 bytes.
  EXPECT_EQ(game_.SummaryLine({"http://a/", "http://b/"}),
            "versão " + game_.version() + ", 7 arquivos, 518 KB, espelhos [http://a/ http://b/]\n");
}

TEST_F(GameOracle, SummaryLineOfTheSmallGame) {
  // 100 + 5 * 65536 + 1000 + 0 + 300 + 12 = 329092 bytes.
  EXPECT_EQ(Game(Game::SmallSpec()).SummaryLine({"http://a/"}),
            "versão 1.0.0, 5 arquivos, 321 KB, espelhos [http://a/]\n");
}

}  // namespace
}  // namespace qm::test
