/*
 * Checks path handling that works on the text alone: the names need not exist, and .. cancels the
 * element before it whatever that might be on disk. Clean reduces a path to its shortest form, and
 * Join and Dir give their results in that form too, which is why they are also tried with untidy
 * input.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::plat {
namespace {

struct PathCase {
  std::string in, want;
};

// Cases from the documented behaviour of Go's path/filepath.Clean.
TEST(Clean, LexicalRules) {
  // A .. removes the element before it, stays when a relative path has nothing left to remove, and
  // is dropped at the root. In abc/def/../../../ghi/jkl/../../../mno, two of each three cancel a
  // pair of names and the third remains, giving ../../mno.
  const PathCase cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/../b", "b"},
      {".hidden/a..b", ".hidden/a..b"},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(c.want), c.want) << "cleaning is idempotent: " << c.want;
  }
}

TEST(Join, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "b/c"), "a/b/c");
  EXPECT_EQ(Join("a/b", "c"), "a/b/c");
  EXPECT_EQ(Join("a/b", "../../../xyz"), "../xyz");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  // Nothing to join stays empty, unlike Clean, which turns an empty path into a dot.
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/dir/", "/sub//f.txt"), "/dir/sub/f.txt");
  EXPECT_EQ(Join(std::string("/x"), std::string_view("y")), "/x/y");
  EXPECT_EQ(Join("a"), "a");
}

TEST(Dir, ParentOfLastElement) {
  // What follows the last slash is dropped and the rest cleaned: a/b/ has nothing after it and
  // gives a/b, while a has no slash and gives a dot.
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"a", "."},
      {"/", "/"},
      {"/a", "/"},
      {"a/b", "a"},
      {"a/b/", "a/b"},
      {"/foo/bar/baz.js", "/foo/bar"},
      {"/foo/bar/baz", "/foo/bar"},
      {"/foo/bar/baz/", "/foo/bar/baz"},
      {"/dirty//path///", "/dirty/path"},
      {"dev.txt", "."},
      {"../todo.txt", ".."},
      {"..", "."},
      {"x/../y/z", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dir(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qm::plat
