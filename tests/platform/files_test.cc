// The file-system calls against a real temporary folder: what they do and
// the texts of their failures.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/temp_folder.h"

namespace qm::plat {
namespace {

namespace fs = std::filesystem;

using FilesTest = test::TempFolderTest;
using test::BytesOf;

// Drops the value and keeps the error, so calls with different result types fit the one Status
// column of the table below.
template <class T>
Status Only(const Expected<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

TEST_F(FilesTest, FailureTexts) {
  Put("file", "x");
  struct Case {
    std::string name;
    Status status;
    std::string text;
    int errnum;
  };
  // The calls run while the array is being filled, row by row, and the loop looks at them only
  // afterwards, so each error must carry its own errno instead of leaving it in the global one. In
  // the mkdir row the text names "file", the part that stands in the way, not the requested
  // "file/sub".
  const Case cases[] = {
      {"stat", Only(Stat(P("none"))), "stat " + P("none") + ": no such file or directory", ENOENT},
      {"open", Only(OpenRegular(P("none"), Access::kRead, Links::kFollow)),
       "open " + P("none") + ": no such file or directory", ENOENT},
      {"mkdir over a file", MkdirAll(P("file/sub")), "mkdir " + P("file") + ": not a directory",
       ENOTDIR},
      {"truncate", TruncatePath(P("none"), 1),
       "truncate " + P("none") + ": no such file or directory", ENOENT},
      {"rename", Rename(P("none"), P("other")),
       "rename " + P("none") + " " + P("other") + ": no such file or directory", ENOENT},
      {"remove", Remove(P("none")), "remove " + P("none") + ": no such file or directory", ENOENT},
      {"create", Only(OpenRegular(P("none/x"), Access::kReadWriteCreate, Links::kFollow)),
       "open " + P("none/x") + ": no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    // ASSERT leaves the test here, because the next lines read an error that a success does not
    // have.
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(MessageOf(c.status.error()), c.text) << c.name;
    EXPECT_TRUE(FirstErrnoIs(c.status.error(), c.errnum)) << c.name;
  }
  EXPECT_TRUE(As<LinkError>(Rename(P("none"), P("other")).error()));
}

TEST_F(FilesTest, StatKindsAndNotExist) {
  Put("file", "12345");
  auto file = Stat(P("file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, FileKind::kRegular);
  EXPECT_EQ(file->size, 5);
  ASSERT_EQ(symlink(P("file").c_str(), P("link").c_str()), 0);
  auto link = Stat(P("link"));  // followed
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, FileKind::kRegular);
  EXPECT_TRUE(Stat(dir_.string())->IsDir());

  EXPECT_TRUE(IsNotExist(Stat(P("none")).error()));
  // A file where a folder is expected is another failure, not "missing".
  auto under = Stat(P("file/x"));
  // The system answers ENOTDIR here and ENOENT for "none" above; only the second may count as
  // missing.
  ASSERT_FALSE(under);
  EXPECT_FALSE(IsNotExist(under.error()));
}

TEST_F(FilesTest, MkdirAllMakesParentsAndAcceptsExisting) {
  ASSERT_TRUE(MkdirAll(P("a/b/c"), 0755));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_TRUE(MkdirAll(P("a/b/c")));
  EXPECT_TRUE(MkdirAll(P("a/b/")));
  struct stat st;
  ASSERT_EQ(stat(P("a/b").c_str(), &st), 0);
  // The umask can be read through this call only by setting one, so it is cleared for a moment and
  // put straight back. With a umask of 022 the folder keeps 0755; with 077 it ends as 0700.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST_F(FilesTest, PositionalReadWriteKeepContentAndNeverTruncate) {
  Put("f", "hello world");
  // Opening an existing file with the create access must leave its 11 bytes in place, as the read
  // below shows.
  auto f = OpenRegular(P("f"), Access::kReadWriteCreate, Links::kFollow);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteAt(BytesOf("W"), 6));
  ASSERT_TRUE(f->WriteAt(BytesOf("!"), 13));  // beyond the end: a hole of zero bytes
  // "hello World" fills offsets 0 to 10, bytes 11 and 12 are the hole, and "!" at 13 makes the
  // size 14.
  EXPECT_EQ(*f->Size(), 14);

  std::string buf(20, '\0');
  // Asks for 20 bytes from offset 4, where 14 - 4 = 10 are left; the short read is a success with
  // a smaller count.
  auto got = f->ReadAt(std::as_writable_bytes(std::span(buf)), 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 10u);  // stops at the end of the file
  // The length is passed because the text has zero bytes inside; without it the string would end
  // after "o World".
  EXPECT_EQ(buf.substr(0, 10), std::string("o World\0\0!", 10));

  ASSERT_TRUE(f->Truncate(5));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(Get("f"), "hello");

  auto created = OpenRegular(P("new"), Access::kReadWriteCreate, Links::kFollow);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->Close());
  EXPECT_EQ(fs::file_size(dir_ / "new"), 0u);
}

TEST_F(FilesTest, RenameReplacesRemoveTakesFilesAndEmptyFolders) {
  // The old content is longer than the new, so a tail left over from it would show.
  Put("f", "a much longer old content");
  Put("g", "replacement");
  ASSERT_TRUE(Rename(P("g"), P("f")));
  EXPECT_EQ(Get("f"), "replacement");
  EXPECT_FALSE(fs::exists(dir_ / "g"));

  ASSERT_TRUE(TruncatePath(P("f"), 3));
  EXPECT_EQ(Get("f"), "rep");

  ASSERT_TRUE(Remove(P("f")));
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  fs::create_directory(dir_ / "d");
  ASSERT_TRUE(Remove(P("d")));
  EXPECT_FALSE(fs::exists(dir_ / "d"));
}

TEST_F(FilesTest, StatGivesTheTimeOfChange) {
  Put("file", "12345");
  ASSERT_EQ(symlink(P("file").c_str(), P("link").c_str()), 0);
  // The first entry is the access time, the second the modification time. The link itself carries
  // the current time, so a Stat that did not follow it would give another number.
  const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("file").c_str(), times, 0), 0);
  EXPECT_EQ(Stat(P("file"))->modified, 1'000'000'000);
  EXPECT_EQ(Stat(P("link"))->modified, 1'000'000'000) << "stat follows the link";
}

TEST_F(FilesTest, ListFolderNamesEveryEntryButDotAndDotDot) {
  Put("a", "");
  Put(".hidden", "");
  fs::create_directory(dir_ / "sub");
  // The target does not exist, yet the link is an entry of the folder and must be listed.
  ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  auto names = ListFolder(dir_.string());
  ASSERT_TRUE(names) << MessageOf(names.error());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "dangling", "sub"}));
  EXPECT_EQ(ListFolder(P("sub"))->size(), 0u);

  auto none = ListFolder(P("none"));
  ASSERT_FALSE(none);
  EXPECT_EQ(MessageOf(none.error()), "open " + P("none") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(none.error()));
  auto file = ListFolder(P("a"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(FirstErrnoIs(file.error(), ENOTDIR));
}

// The folder's own mode is exact whatever the umask, also for a folder that
// was already there; the parents it makes follow the umask.
TEST_F(FilesTest, MkdirAllExactSetsTheFoldersOwnMode) {
  fs::create_directory(dir_ / "old");
  fs::permissions(dir_ / "old", fs::perms::owner_all);
  // Under this umask a plain mkdir with 0755 would give 0700. The umask belongs to the whole
  // process, so both results are stored and the old mask is restored before an ASSERT can leave
  // the test.
  const mode_t old = umask(077);
  Status made = MkdirAllExact(P("a/b"), 0755);
  Status existing = MkdirAllExact(P("old"), 0755);
  umask(old);
  ASSERT_TRUE(made) << MessageOf(made.error());
  ASSERT_TRUE(existing) << MessageOf(existing.error());
  const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  EXPECT_EQ(fs::status(dir_ / "a/b").permissions(), shared);
  EXPECT_EQ(fs::status(dir_ / "old").permissions(), shared);
  EXPECT_EQ(fs::status(dir_ / "a").permissions(), fs::perms::owner_all);

  Put("file", "x");
  Status over = MkdirAllExact(P("file"), 0755);
  ASSERT_FALSE(over);
  EXPECT_EQ(MessageOf(over.error()), "mkdir " + P("file") + ": not a directory");
}

TEST_F(FilesTest, LinkIfAbsentNeverReplacesAnything) {
  Put("tmp", "release");
  Put("taken", "older");
  ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  // The result has three outcomes: true when the link was made, false when the name was already
  // taken, and an error for other failures.
  auto linked = LinkIfAbsent(P("tmp"), P("new"));
  ASSERT_TRUE(linked) << MessageOf(linked.error());
  EXPECT_TRUE(*linked);
  EXPECT_EQ(Get("new"), "release");
  EXPECT_TRUE(fs::equivalent(dir_ / "tmp", dir_ / "new"));

  // A dangling link occupies its name although its target is missing, and "new" is refused even
  // though it already is the same file as "tmp".
  for (const char* name : {"taken", "dangling", "new"}) {
    auto again = LinkIfAbsent(P("tmp"), P(name));
    ASSERT_TRUE(again) << name << ": " << MessageOf(again.error());
    EXPECT_FALSE(*again) << name;
  }
  EXPECT_EQ(Get("taken"), "older");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  auto missing = LinkIfAbsent(P("none"), P("other"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(MessageOf(missing.error()), "link " + P("other") + ": no such file or directory");
}

TEST_F(FilesTest, TouchMakesAFileNew) {
  Put("file", "x");
  const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("file").c_str(), times, 0), 0);
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(Touch(P("file")));
  // Times are compared in whole seconds, so the touch may fall in the same second as the reading
  // before it.
  EXPECT_GE(Stat(P("file"))->modified, before);
  EXPECT_EQ(Get("file"), "x");

  Status none = Touch(P("none"));
  ASSERT_FALSE(none);
  EXPECT_EQ(MessageOf(none.error()), "utimes " + P("none") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(none.error()));
}

// Links and ".." of the part that exists are taken as the system takes
// them; the missing rest only by its text.
TEST_F(FilesTest, ResolvedPathFollowsLinksOfTheExistingPart) {
  Put("real/deep/file", "x");
  fs::create_directory_symlink(P("real/deep"), P("link"));
  // The temporary folder may itself be reached through links, so the expected paths start from its
  // resolved form.
  const std::string base = fs::canonical(dir_).string();
  // In "link/../deep/file" the link leads to real/deep, ".." goes up to real, and the result is
  // real/deep/file; by text alone it would be deep/file. In "link/new/../more/" the missing "new"
  // is cancelled by text and the last slash goes. In "none/../link" the missing part comes first,
  // so the rest is text and the link at the end stays unresolved.
  const struct {
    std::string path, want;
  } cases[] = {
      {P("real/deep"), base + "/real/deep"},
      {P("link"), base + "/real/deep"},
      {P("link/../deep/file"), base + "/real/deep/file"},
      {P("link/new/../more/"), base + "/real/deep/more"},
      {P("link/file/below"), base + "/real/deep/file/below"},
      {P("none/../link"), base + "/link"},
  };
  for (const auto& c : cases) {
    auto got = ResolvedPath(c.path);
    ASSERT_TRUE(got) << c.path << ": " << MessageOf(got.error());
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

}  // namespace
}  // namespace qm::plat
