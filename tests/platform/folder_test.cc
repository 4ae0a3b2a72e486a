// The held-open folder: it lists, examines and removes inside itself and
// never through a link, even when its path is replaced meanwhile.
#include "platform/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"

namespace qm::plat {
namespace {

namespace fs = std::filesystem;

using FolderTest = test::TempFolderTest;

TEST_F(FolderTest, NeverReachesThroughALink) {
  fs::create_directories(P("tree/sub"));
  fs::create_directories(P("outside"));
  Put("tree/file", "mine");
  Put("outside/precious", "theirs");
  fs::create_directory_symlink(P("outside"), P("tree/dirlink"));
  fs::create_symlink(P("outside/precious"), P("tree/filelink"));

  auto tree = Folder::Open(P("tree"), Links::kRefuse);
  ASSERT_TRUE(tree) << MessageOf(tree.error());
  auto names = tree->Names();
  ASSERT_TRUE(names) << MessageOf(names.error());
  // Sorting first frees the check from the order in which Names lists the entries.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"dirlink", "file", "filelink", "sub"}));

  // Both links expect kOther, although one leads to a folder and the other to a regular file:
  // Entry describes the link itself, not its target.
  const std::vector<std::pair<const char*, FileKind>> kinds = {{"file", FileKind::kRegular},
                                                               {"sub", FileKind::kDirectory},
                                                               {"dirlink", FileKind::kOther},
                                                               {"filelink", FileKind::kOther}};
  for (const auto& [name, kind] : kinds) {
    auto entry = tree->Entry(name);
    ASSERT_TRUE(entry) << MessageOf(entry.error());
    EXPECT_EQ(entry->kind, kind) << name;
  }
  EXPECT_EQ(tree->Entry("file")->size, 4);
  auto none = tree->Entry("none");
  ASSERT_FALSE(none);
  EXPECT_EQ(MessageOf(none.error()), "lstat " + P("tree") + "/none: no such file or directory");
  EXPECT_TRUE(tree->Sub("sub"));
  // A link to a folder and a plain file fail alike: IsNotRealFolder holds for both, so a caller
  // needs no separate test for links.
  for (const char* name : {"dirlink", "file"}) {
    auto sub = tree->Sub(name);
    ASSERT_FALSE(sub) << name;
    EXPECT_TRUE(IsNotRealFolder(sub.error())) << MessageOf(sub.error());
    // rfind from position 0 can match only at the very start, so this checks a prefix and leaves
    // the system's own reason after the colon open.
    EXPECT_EQ(MessageOf(sub.error()).rfind("open " + P("tree") + "/" + name + ": ", 0), 0u);
  }

  auto link_opened = Folder::Open(P("tree/dirlink"), Links::kRefuse);
  ASSERT_FALSE(link_opened);
  EXPECT_TRUE(IsNotRealFolder(link_opened.error()));
  // The same path opens with kFollow, so the refusal above comes from the Links choice and not
  // from a broken link.
  EXPECT_TRUE(Folder::Open(P("tree/dirlink"), Links::kFollow));

  // Removing a link takes the link, never what it leads to.
  ASSERT_TRUE(tree->RemoveIfPresent("filelink"));
  ASSERT_TRUE(tree->RemoveIfPresent("filelink"));  // missing: success
  ASSERT_TRUE(tree->RemoveIfPresent("dirlink"));
  // symlink_status looks at the name itself; a status that follows links would also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("tree/filelink"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("tree/dirlink"))));
  EXPECT_TRUE(fs::exists(P("outside/precious")));
  Put("tree/sub/x", "");
  Status full = tree->RemoveIfPresent("sub");
  ASSERT_FALSE(full);
  // POSIX lets the removal of a non-empty folder fail with either code.
  EXPECT_TRUE(FirstErrnoIs(full.error(), ENOTEMPTY) || FirstErrnoIs(full.error(), EEXIST));
  EXPECT_EQ(MessageOf(full.error()).rfind("remove " + P("tree") + "/sub: ", 0), 0u);
  fs::remove(P("tree/sub/x"));
  ASSERT_TRUE(tree->RemoveIfPresent("sub"));  // an empty folder goes
  EXPECT_FALSE(fs::exists(P("tree/sub")));

  auto missing = Folder::Open(P("none"), Links::kFollow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(MessageOf(missing.error()), "open " + P("none") + ": no such file or directory");
}

TEST_F(FolderTest, StaysInItsFolderWhenThePathIsReplacedByALink) {
  fs::create_directories(P("tree/sub"));
  fs::create_directories(P("outside"));
  Put("tree/sub/x", "mine");
  Put("outside/x", "theirs");
  auto tree = Folder::Open(P("tree"), Links::kRefuse);
  ASSERT_TRUE(tree);
  auto sub = tree->Sub("sub");
  ASSERT_TRUE(sub);
  // The rename changes the name of the folder that sub holds, not the folder; the link then takes
  // the old name, so a lookup by path would land in outside.
  fs::rename(P("tree/sub"), P("tree/moved"));
  fs::create_directory_symlink(P("outside"), P("tree/sub"));

  // Both folders hold a single x, so which one was reached shows only after the removal: x is gone
  // from moved and still in outside.
  EXPECT_EQ(sub->Names()->size(), 1u);
  ASSERT_TRUE(sub->RemoveIfPresent("x"));
  EXPECT_FALSE(fs::exists(P("tree/moved/x")));
  EXPECT_TRUE(fs::exists(P("outside/x")));
}

}  // namespace
}  // namespace qm::plat
