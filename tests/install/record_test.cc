// The folder's record of its release and the removal of what the next
// release dropped, across two releases served from one mirror on
// 127.0.0.1 into a real folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/install/install.h"
#include "manifest/manifest.h"
#include "tests/fetch/signed_manifest.h"
#include "tests/install/install_test_util.h"
#include "tests/support/fault_server.h"
#include "tests/support/folder_contents.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"

namespace qm::install {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::MirrorFile;
using test::MirrorSpec;
using test::ReadFileText;
using test::WriteFileText;
using test_util::Exists;

constexpr char kState[] = "patcher/brask.state";

// Both releases' objects on one mirror, and one installation folder.
class ReleaseRecordTest : public ::testing::Test {
 protected:
  ReleaseRecordTest() : server_(root_.path() / "mirror") { fs::create_directories(game_); }

  // Publishes `layout` as release `version` on the mirror and signs it
  // with `signer`.
  fetch::Loaded Release(const MirrorSpec& layout, const std::string& version,
                        const fetch::Signer& signer) {
    fetch::Loaded loaded = test::BuildMirror(layout, root_.path() / "mirror");
    loaded.M.Version = version;
    loaded.Mirrors = {server_.URL("/")};
    loaded.Envelope = signer.Envelope(loaded.M);
    return loaded;
  }

  plat::Expected<Result> InstallRelease(const fetch::Loaded& loaded) {
    Options opts = test_util::OptionsFor(loaded, game_);
    opts.Keys = signer_.keys();
    return Install(plat::Context::Background(), opts);
  }

  std::string Record() const { return ReadFileText(game_ / manifest::kReleaseRecord); }

  test::ServedDir root_;
  fs::path game_ = root_.path() / "game";
  test::FaultServer server_;
  fetch::Signer signer_;
};

// The first release: a folder of plugins that the second drops whole, a
// dropped file beside a file of the player's own, a file marked once, the
// patcher's state, a file that only changes case, and a file the player
// reached through a link.
MirrorSpec FirstRelease() {
  MirrorSpec layout;
  for (int i = 0; i < 100; ++i) {
    layout.files.push_back({"plugins/p" + std::to_string(i) + ".bin", Bytes(40, 100 + i)});
  }
  layout.files.push_back({"mods/old.bin", Bytes(70000, 1)});
  layout.files.push_back({"config/user.cfg", "volume=3\n", /*once=*/true});
  layout.files.push_back({kState, Bytes(300, 2)});
  layout.files.push_back({"Data/Case.txt", Bytes(20, 3)});
  layout.files.push_back({"linked/x.bin", Bytes(30, 4)});
  layout.files.push_back({"game.bin", Bytes(500, 5)});
  layout.brask_state = kState;
  return layout;
}

MirrorSpec SecondRelease() {
  MirrorSpec layout;
  layout.files = {{kState, Bytes(300, 2)},
                  {"data/case.txt", Bytes(20, 3)},
                  {"game.bin", Bytes(500, 6)},
                  {"new/added.bin", Bytes(100, 7)}};
  layout.brask_state = kState;
  return layout;
}

TEST_F(ReleaseRecordTest, DroppedFilesGoAndNothingElseDoes) {
  const fetch::Loaded first = Release(FirstRelease(), "1.0", signer_);
  const fetch::Loaded second = Release(SecondRelease(), "2.0", signer_);
  auto installed = InstallRelease(first);
  ASSERT_TRUE(installed) << plat::MessageOf(installed.error());
  EXPECT_EQ(Record(), first.Envelope);

  WriteFileText(game_ / "mods/mine.bin", "the player's own mod");
  WriteFileText(game_ / "saves/slot1", "progress");
  WriteFileText(game_ / "config/user.cfg", "volume=9\n");  // the player's setting
  // The player moved a folder elsewhere and left a link in its place.
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::rename(game_ / "linked", elsewhere);
  fs::create_directory_symlink(elsewhere, game_ / "linked");
  // An unfinished download of a file the next release drops.
  WriteFileText(game_ / "mods/old.bin.qmdl", "half");

  auto updated = InstallRelease(second);
  ASSERT_TRUE(updated) << plat::MessageOf(updated.error());
  EXPECT_FALSE(Exists(game_ / "plugins")) << "emptied by the removals";
  EXPECT_FALSE(Exists(game_ / "mods/old.bin"));
  EXPECT_FALSE(Exists(game_ / "mods/old.bin.qmdl"));
  EXPECT_EQ(ReadFileText(game_ / "mods/mine.bin"), "the player's own mod");
  EXPECT_EQ(ReadFileText(game_ / "saves/slot1"), "progress");
  EXPECT_EQ(ReadFileText(game_ / "config/user.cfg"), "volume=9\n");
  EXPECT_EQ(ReadFileText(game_ / kState), Bytes(300, 2));
  EXPECT_TRUE(Exists(game_ / "Data/Case.txt")) << "on a Mac the same file as data/case.txt";
  EXPECT_EQ(ReadFileText(game_ / "data/case.txt"), Bytes(20, 3));
  EXPECT_EQ(ReadFileText(elsewhere / "x.bin"), Bytes(30, 4)) << "never removed through a link";
  EXPECT_EQ(ReadFileText(game_ / "new/added.bin"), Bytes(100, 7));
  EXPECT_EQ(Record(), second.Envelope);
}

// A record that cannot be trusted, or a run that fails, removes nothing.
TEST_F(ReleaseRecordTest, UntrustedRecordOrFailedRunRemovesNothing) {
  const fetch::Signer stranger;
  struct Case {
    const char* name;
    std::function<void(const fetch::Loaded& first)> spoil;
    bool secondFails;
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [&](const fetch::Loaded& first) {
         WriteFileText(game_ / manifest::kReleaseRecord, stranger.Envelope(first.M));
       },
       false},
      {"a byte of the body changed",
       [&](const fetch::Loaded& first) {
         std::string tampered = first.Envelope;
         tampered[tampered.find("b.bin")] = 'B';
         WriteFileText(game_ / manifest::kReleaseRecord, tampered);
       },
       false},
      {"a link to a good record",
       [&](const fetch::Loaded& first) {
         WriteFileText(root_.path() / "good.json", first.Envelope);
         fs::remove(game_ / manifest::kReleaseRecord);
         fs::create_symlink(root_.path() / "good.json", game_ / manifest::kReleaseRecord);
       },
       false},
      {"the second run fails",
       [&](const fetch::Loaded&) { fs::create_directories(game_ / "c.bin"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    fs::create_directories(game_);
    MirrorSpec firstLayout;
    firstLayout.files = {{"a.bin", Bytes(10, 1)}, {"b.bin", Bytes(10, 2)}};
    MirrorSpec secondLayout;
    secondLayout.files = {{"a.bin", Bytes(10, 1)}, {"c.bin", Bytes(10, 3)}};
    const fetch::Loaded first = Release(firstLayout, "1.0", signer_);
    const fetch::Loaded second = Release(secondLayout, "2.0", signer_);
    ASSERT_TRUE(InstallRelease(first));
    c.spoil(first);

    auto updated = InstallRelease(second);
    EXPECT_EQ(updated.has_value(), !c.secondFails);
    EXPECT_EQ(ReadFileText(game_ / "b.bin"), Bytes(10, 2)) << "kept";
    if (c.secondFails) {
      EXPECT_EQ(Record(), first.Envelope);
    } else {
      EXPECT_EQ(Record(), second.Envelope) << "replaced at the end";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game_ / manifest::kReleaseRecord)));
    }
  }
}

int ObjectRequests(const test::FaultServer& server) {
  int n = 0;
  for (const auto& r : server.Requests()) n += r.path.starts_with("/objects/") ? 1 : 0;
  return n;
}

// A renamed and a moved file, a piece two new files share, and a new
// file whose bytes another file holds already: each piece is downloaded
// at most once, and pieces on disk not at all.
TEST_F(ReleaseRecordTest, PiecesOnDiskAreCopiedAndSharedOnesDownloadedOnce) {
  const std::string big = Bytes(64 << 20, 1);
  MirrorSpec firstLayout;
  firstLayout.chunk_size = 1 << 20;
  firstLayout.files = {
      {"data/big.pak", big}, {"docs/guide.txt", Bytes(3000, 2)}, {"base.bin", Bytes(70000, 3)}};
  MirrorSpec secondLayout;
  secondLayout.chunk_size = 1 << 20;
  secondLayout.files = {{"data/renamed.pak", big},      {"manual/guide.txt", Bytes(3000, 2)},
                        {"base.bin", Bytes(70000, 3)},  {"copy-of-base.bin", Bytes(70000, 3)},
                        {"twin/a.bin", Bytes(5000, 4)}, {"twin/b.bin", Bytes(5000, 4)}};
  // The first release as a finished run leaves it: its files and its
  // record (its pieces need not be on the mirror).
  manifest::Manifest firstManifest = test::BuildManifest(firstLayout);
  firstManifest.Version = "1.0";
  for (const MirrorFile& f : firstLayout.files) WriteFileText(game_ / f.path, f.content);
  WriteFileText(game_ / manifest::kReleaseRecord, signer_.Envelope(firstManifest));
  const fetch::Loaded second = Release(secondLayout, "2.0", signer_);

  auto updated = InstallRelease(second);
  ASSERT_TRUE(updated) << plat::MessageOf(updated.error());
  EXPECT_EQ(updated->Downloaded, 5000) << "one twin's bytes, once";
  EXPECT_EQ(ObjectRequests(server_), 1);
  for (const MirrorFile& f : secondLayout.files) {
    EXPECT_TRUE(test::ReadFileText(game_ / f.path) == f.content) << f.path;
  }
  EXPECT_FALSE(Exists(game_ / "data/big.pak")) << "dropped once its bytes were copied";
  EXPECT_FALSE(Exists(game_ / "docs"));
  EXPECT_EQ(updated->Rewritten.size(), 5u) << "every file but base.bin was written";
}

// A source that is not what the record says is no source: its piece is
// downloaded, and a run that fails after some copies keeps every source
// for the next run, which ends exact.
TEST_F(ReleaseRecordTest, WrongSourceIsDownloadedAndAFailedRunKeepsTheSources) {
  MirrorSpec firstLayout;
  firstLayout.files = {{"old/a.bin", Bytes(200000, 1)}, {"old/b.bin", Bytes(200000, 2)}};
  MirrorSpec secondLayout;
  secondLayout.files = {{"new/a.bin", Bytes(200000, 1)},
                        {"new/b.bin", Bytes(200000, 2)},
                        {"new/c.bin", Bytes(1000, 3)}};
  const fetch::Loaded first = Release(firstLayout, "1.0", signer_);
  const fetch::Loaded second = Release(secondLayout, "2.0", signer_);
  ASSERT_TRUE(InstallRelease(first));
  // The player changed one byte of b's second piece.
  std::string changed = Bytes(200000, 2);
  changed[70000] ^= 1;
  WriteFileText(game_ / "old/b.bin", changed);
  // The mirror has lost c's only piece: the run fails after the copies.
  const std::string lost = "/" + manifest::ObjectPath(plat::Sha256Hex(Bytes(1000, 3)));
  server_.Always(lost, test::Fault::Status(404));
  server_.ResetRecords();

  Options opts = test_util::OptionsFor(second, game_);
  opts.Keys = signer_.keys();
  opts.Retries = 1;
  auto failed = Install(plat::Context::Background(), opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ReadFileText(game_ / "old/a.bin"), Bytes(200000, 1)) << "no source goes before success";
  EXPECT_EQ(ReadFileText(game_ / "old/b.bin"), changed);
  EXPECT_EQ(Record(), first.Envelope);

  server_.Clear(lost);
  server_.ResetRecords();
  auto done = InstallRelease(second);
  ASSERT_TRUE(done) << plat::MessageOf(done.error());
  for (const MirrorFile& f : secondLayout.files) {
    EXPECT_TRUE(test::ReadFileText(game_ / f.path) == f.content) << f.path;
  }
  EXPECT_FALSE(Exists(game_ / "old"));
  EXPECT_EQ(done->Downloaded, 1000) << "what the failed run copied or fetched stayed in place";
}

}  // namespace
}  // namespace qm::install
