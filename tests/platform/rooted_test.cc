// A folder held open as the start of the paths below it: the same answers
// and failure texts as the path calls, and the walk starts from the folder
// it holds, not from its name.
#include "platform/rooted.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace qm::plat {
namespace {

namespace fs = std::filesystem;

using RootedTest = test::TempFolderTest;

std::string Read(const File& f) {
  std::string buf(64, '\0');
  auto n = f.ReadAt(std::as_writable_bytes(std::span(buf)), 0);
  buf.resize(n ? *n : 0);
  return buf;
}

template <class T>
std::string TextOf(const Expected<T>& r) {
  return r ? "ok" : MessageOf(r.error());
}

TEST_F(RootedTest, AnswersAndFailuresAsThePathCalls) {
  Put("game/data/a.bin", "inside");
  Put("elsewhere.bin", "outside");
  fs::create_directories(P("game/folder"));
  fs::create_symlink(P("game/data/a.bin"), P("game/link"));
  auto root = Rooted::Open(P("game"));
  ASSERT_TRUE(root) << MessageOf(root.error());
  struct Case {
    std::string path;
    Links links;
  };
  // Below the folder, outside it, missing, a folder, a link at the end.
  const Case cases[] = {
      {P("game/data/a.bin"), Links::kFollow}, {P("elsewhere.bin"), Links::kFollow},
      {P("game/data/none"), Links::kFollow},  {P("game/none/a.bin"), Links::kFollow},
      {P("game/folder"), Links::kFollow},     {P("game/link"), Links::kFollow},
      {P("game/link"), Links::kRefuse},       {P("game"), Links::kFollow}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto viaRoot = root->OpenRegular(c.path, Access::kRead, c.links);
    auto viaPath = OpenRegular(c.path, Access::kRead, c.links);
    EXPECT_EQ(TextOf(viaRoot), TextOf(viaPath));
    if (viaRoot && viaPath) {
      EXPECT_EQ(Read(*viaRoot), Read(*viaPath));
      EXPECT_EQ(viaRoot->name(), c.path);
    }
    auto statRoot = root->Stat(c.path);
    auto statPath = Stat(c.path);
    EXPECT_EQ(TextOf(statRoot), TextOf(statPath));
    if (statRoot && statPath) {
      EXPECT_EQ(statRoot->kind, statPath->kind);
      EXPECT_EQ(statRoot->size, statPath->size);
    }
  }
}

TEST_F(RootedTest, RemovesFilesAndEmptyFoldersAndNamesTheWholePath) {
  Put("game/a.qmdl", "stale");
  fs::create_directories(P("game/empty"));
  auto root = Rooted::Open(P("game/"));  // a trailing slash names the same folder
  ASSERT_TRUE(root) << MessageOf(root.error());
  EXPECT_TRUE(root->Remove(P("game/a.qmdl")));
  EXPECT_FALSE(fs::exists(P("game/a.qmdl")));
  EXPECT_TRUE(root->Remove(P("game/empty")));
  EXPECT_FALSE(fs::exists(P("game/empty")));
  auto missing = root->Remove(P("game/a.qmdl"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(MessageOf(missing.error()),
            "remove " + P("game/a.qmdl") + ": no such file or directory");
  EXPECT_TRUE(FirstErrnoIs(missing.error(), ENOENT));
}

// The paths below the folder are walked from the folder held open: once it
// is renamed, its old name still reaches its files, and a new folder put
// under the old name is not looked at.
TEST_F(RootedTest, WalksFromTheFolderItHolds) {
  Put("game/a.bin", "held");
  auto root = Rooted::Open(P("game"));
  ASSERT_TRUE(root) << MessageOf(root.error());
  fs::rename(P("game"), P("moved"));
  Put("game/a.bin", "impostor");
  auto f = root->OpenRegular(P("game/a.bin"), Access::kRead, Links::kFollow);
  ASSERT_TRUE(f) << MessageOf(f.error());
  EXPECT_EQ(Read(*f), "held");
  auto info = root->Stat(P("game/a.bin"));
  ASSERT_TRUE(info) << MessageOf(info.error());
  EXPECT_EQ(info->size, 4);
  ASSERT_TRUE(root->Rename(P("game/a.bin"), P("game/b.bin")));
  EXPECT_EQ(Get("moved/b.bin"), "held");
  EXPECT_EQ(Get("game/a.bin"), "impostor");
  EXPECT_FALSE(fs::exists(P("game/b.bin")));
}

// A rename replaces a file at the new name and fails as plat::Rename does.
TEST_F(RootedTest, RenamesAsThePathCallDoes) {
  Put("game/a.qmdl", "new");
  Put("game/a", "old");
  auto root = Rooted::Open(P("game"));
  ASSERT_TRUE(root) << MessageOf(root.error());
  ASSERT_TRUE(root->Rename(P("game/a.qmdl"), P("game/a")));
  EXPECT_EQ(Get("game/a"), "new");
  EXPECT_FALSE(fs::exists(P("game/a.qmdl")));
  auto viaRoot = root->Rename(P("game/a.qmdl"), P("game/a"));
  auto viaPath = Rename(P("game/a.qmdl"), P("game/a"));
  ASSERT_FALSE(viaRoot);
  EXPECT_EQ(MessageOf(viaRoot.error()), MessageOf(viaPath.error()));
  EXPECT_EQ(MessageOf(viaRoot.error()),
            "rename " + P("game/a.qmdl") + " " + P("game/a") + ": no such file or directory");
}

TEST_F(RootedTest, MissingFolderFailsAndNoFolderUsesPathsAsGiven) {
  auto none = Rooted::Open(P("none"));
  ASSERT_FALSE(none);
  EXPECT_EQ(MessageOf(none.error()), "open " + P("none") + ": no such file or directory");
  Put("a.bin", "plain");
  const Rooted plain;
  auto f = plain.OpenRegular(P("a.bin"), Access::kRead, Links::kFollow);
  ASSERT_TRUE(f) << MessageOf(f.error());
  EXPECT_EQ(Read(*f), "plain");
}

}  // namespace
}  // namespace qm::plat
