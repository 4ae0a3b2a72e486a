// The file-system calls against a real temporary folder: what they do and
// the texts of their failures.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace qm::plat {
namespace {

namespace fs = std::filesystem;

using FilesTest = test::TempFolderTest;

template <class T>
Status Only(const Expected<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s)); }

TEST_F(FilesTest, FailureTexts) {
  Put("file", "x");
  struct Case {
    std::string name;
    Status status;
    std::string text;
    int errnum;
  };
  const Case cases[] = {
      {"stat", Only(Stat(P("none"))), "stat " + P("none") + ": no such file or directory", ENOENT},
      {"open", Only(OpenRead(P("none"))), "open " + P("none") + ": no such file or directory",
       ENOENT},
      {"mkdir over a file", MkdirAll(P("file/sub")), "mkdir " + P("file") + ": not a directory",
       ENOTDIR},
      {"truncate", TruncatePath(P("none"), 1),
       "truncate " + P("none") + ": no such file or directory", ENOENT},
      {"rename", Rename(P("none"), P("other")),
       "rename " + P("none") + " " + P("other") + ": no such file or directory", ENOENT},
      {"remove", Remove(P("none")), "remove " + P("none") + ": no such file or directory", ENOENT},
      {"write file", WriteFile(P("none/x"), "data"),
       "open " + P("none/x") + ": no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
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
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST_F(FilesTest, PositionalReadWriteKeepContentAndNeverTruncate) {
  Put("f", "hello world");
  auto fd = OpenReadWriteCreate(P("f"));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(WriteAt(*fd, B("W"), 6, P("f")));
  ASSERT_TRUE(WriteAt(*fd, B("!"), 13, P("f")));  // beyond the end: a hole of zero bytes
  EXPECT_EQ(*FileSize(*fd), 14);

  std::string buf(20, '\0');
  auto got = ReadAt(*fd, std::as_writable_bytes(std::span(buf)), 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 10u);  // stops at the end of the file
  EXPECT_EQ(buf.substr(0, 10), std::string("o World\0\0!", 10));

  ASSERT_TRUE(TruncateFd(*fd, 5, P("f")));
  ASSERT_TRUE(Close(*fd, P("f")));
  EXPECT_EQ(Get("f"), "hello");

  auto created = OpenReadWriteCreate(P("new"));
  ASSERT_TRUE(created);
  ASSERT_TRUE(Close(*created));
  EXPECT_EQ(fs::file_size(dir_ / "new"), 0u);
}

TEST_F(FilesTest, WriteFileEmptiesRenameReplacesRemoveTakesFilesAndEmptyFolders) {
  Put("f", "a much longer old content");
  ASSERT_TRUE(WriteFile(P("f"), "new"));
  EXPECT_EQ(Get("f"), "new");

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

}  // namespace
}  // namespace qm::plat
