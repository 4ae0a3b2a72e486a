// The game that the end-to-end cases install: its files, published by the
// publisher into a mirror folder with a manifest naming the mirrors a case
// serves it from, and the checks every case makes on the installation
// folder afterwards.
//
//   Game game(Game::DefaultSpec());
//   game.Publish(mirror.path(), {a.URL("/"), b.URL("/")});
//   ... run qminstall-cli with game.Args(a.URL("/manifest.json"), dir) ...
//   std::set<std::string> before = game.IntactPieces(dir);     // "path#k"
//   ... the run is killed ...
//   EXPECT_TRUE(Includes(game.IntactPieces(dir), before));     // nothing lost
//   want = game.RequestsToFinish(dir);                         // what a rerun fetches
#ifndef QM_TESTS_SUPPORT_E2E_GAME_H_
#define QM_TESTS_SUPPORT_E2E_GAME_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "tests/support/folder_contents.h"
#include "tests/support/mirror_fixture.h"

namespace qm::test {

// "/objects/xx/HASH": where a mirror serves the object with this hash.
std::string ObjectURLPath(std::string_view hash);
// Where a mirror serves the object that holds exactly `bytes`.
std::string ObjectURLPathOfBytes(std::string_view bytes);

// True when every element of `part` is in `whole`.
bool Includes(const std::set<std::string>& whole, const std::set<std::string>& part);

// One object of one file.
struct Piece {
  std::string file;  // manifest path
  size_t index = 0;
  int64_t offset = 0;
  std::string bytes;
  std::string url_path;  // its path on a mirror
  std::string key() const { return file + "#" + std::to_string(index); }
};

class Game {
 public:
  static constexpr int64_t kChunk = 65536;

  // A file of 7 pieces, one of 3, a small text, an empty file, a file
  // installed once, the patcher's state file, and two folders.
  static MirrorSpec DefaultSpec();
  // A file of 6 pieces, a small text, an empty file, a file installed
  // once, the patcher's state file, and two folders: 321 KB in 5 files.
  static MirrorSpec SmallSpec();

  explicit Game(MirrorSpec layout);

  // The next release of this game: `layout` as version `version`, signed
  // with the same key, so that a folder's record of this release is
  // trusted by a run of the next.
  Game NextRelease(MirrorSpec layout, const std::string& version) const;

  const MirrorSpec& layout() const { return spec_; }
  const manifest::Manifest& manifest() const { return manifest_; }
  const std::string& pub() const { return pub_; }
  const std::string& version() const { return manifest_.Version; }

  // Publishes the game into `mirror_dir` with the publisher, signed with
  // this game's key and listing `mirrors` (none: the manifest's own folder
  // is the mirror). Throws when the publisher fails or its manifest
  // describes the files otherwise than manifest() does, on which every
  // oracle below stands.
  void Publish(const std::filesystem::path& mirror_dir,
               const std::vector<std::string>& mirrors) const;
  // The signed envelope of `m`, written as it is (not validated).
  std::string Sign(const manifest::Manifest& m) const;

  // -manifest, -pub and -dir, then `extra`.
  std::vector<std::string> Args(const std::string& manifest_url, const std::filesystem::path& dir,
                                const std::vector<std::string>& extra = {}) const;

  // Every object of every file in manifest order; the patcher's state file
  // as the one object it is fetched as.
  const std::vector<Piece>& Pieces() const { return pieces_; }
  const Piece& PieceOf(std::string_view file, size_t index) const;
  // The bytes of the game's file `path`.
  const std::string& ContentOf(std::string_view path) const { return FileOf(path).content; }

  // The pieces present intact in `dir` as the next run's verification sees
  // them: in the finished file when it exists, else in its ".qmdl" file.
  std::set<std::string> IntactPieces(const std::filesystem::path& dir) const;
  // The object requests that a fault-free run over `dir` makes: every piece
  // not intact, and the state file when it is missing or another file is
  // rewritten.
  std::multiset<std::string> RequestsToFinish(const std::filesystem::path& dir) const;

  // What the folder holds after a complete install.
  FolderContents Expected() const;
  // The summary line, for mirrors written as "[a b]".
  std::string SummaryLine(const std::vector<std::string>& mirrors) const;

 private:
  const MirrorFile& FileOf(std::string_view path) const;

  MirrorSpec spec_;
  manifest::Manifest manifest_;
  std::vector<Piece> pieces_;
  std::string seed_;
  std::string pub_;
};

// The failure line's parts, from the last line of a run's standard error.
struct FailureLine {
  std::string title;
  std::string advice;
  std::string text;  // the error's own text, in the parentheses
};
// Succeeds when the last line of `err` is "<title>: <advice> (<text>)" with
// `title` and the advice that goes with it; the parts go to `*line`.
::testing::AssertionResult EndsWithFailure(const std::string& err, std::string_view title,
                                           FailureLine* line = nullptr);

// The object requests (paths starting "/objects/") among `paths`.
std::multiset<std::string> ObjectPaths(const std::vector<std::string>& paths);

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_E2E_GAME_H_
