/*
 * Checks how a path that may not exist is resolved to its nearest existing ancestor, how free
 * space is measured there, and which errors count as a full disk. Tests that need real entries get
 * a new temporary folder from the fixture, which removes it afterwards. Free space can move at any
 * moment, so the tests that compare readings take a reference before and after the measured one
 * and retry until both agree.
 */
#include "core/paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/os_other/os.h"

namespace qm {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // and dir_ takes its value after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TempDir, ExistingParentWalksUpToWhatExists) {
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before the cases run.
  std::ofstream(dir_ + "/sub/file") << "x";
  const struct {
    std::string in, want;
  } cases[] = {
      {dir_, dir_},
      {dir_ + "/", dir_},
      {dir_ + "//sub/./", dir_ + "/sub"},
      {dir_ + "/sub/file", dir_ + "/sub/file"},
      {dir_ + "/missing", dir_},
      {dir_ + "/missing/deeper/still", dir_},
      {dir_ + "/sub/missing/x", dir_ + "/sub"},
      {dir_ + "/missing/../sub/file", dir_ + "/sub/file"},  // cleaned before asking
      {dir_ + "/sub/file/under-a-file", dir_ + "/sub/file"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::existingParent(c.in), c.want) << c.in;
}

TEST(ExistingParent, EndsAtRootOrCurrentFolder) {
  EXPECT_EQ(paths::existingParent("/"), "/");
  // With no existing component, an absolute path ends at the root and a relative one, the empty
  // path included, at the current folder.
  EXPECT_EQ(paths::existingParent("/qm-no-such-dir-7f3a/a/b"), "/");
  EXPECT_EQ(paths::existingParent(""), ".");
  EXPECT_EQ(paths::existingParent("."), ".");
  EXPECT_EQ(paths::existingParent("qm-no-such-dir-7f3a/a/b"), ".");
}

// Free space changes whenever anything on the volume writes (other tests run
// at the same time), so the reading must equal the reference in at least one
// attempt where the reference held still around it. Measuring another volume
// never does.
template <class Measure>
void ExpectSameVolumeReading(const std::string& reference_path, Measure measure) {
  int64_t last_got = 0, last_reference = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto before = os::FreeSpace(reference_path);
    const auto got = measure();
    const auto after = os::FreeSpace(reference_path);
    ASSERT_TRUE(before.has_value() && got.has_value() && after.has_value());
    // Readings of 100, 100, 100 pass; 100, 100, 96 prove nothing, because the volume changed
    // meanwhile, and lead to another attempt.
    if (*before == *after && *got == *before) return;
    last_got = *got;
    last_reference = *before;
  }
  FAIL() << "free space " << last_got << " never matched " << reference_path << " ("
         << last_reference << ")";
}

TEST_F(TempDir, FreeSpaceOfMissingPathMeasuresItsExistingAncestor) {
  const auto free_now = os::FreeSpace(dir_);
  ASSERT_TRUE(free_now.has_value()) << plat::MessageOf(free_now.error());
  EXPECT_GT(*free_now, 0);
  ExpectSameVolumeReading(dir_, [&] { return os::FreeSpace(dir_ + "/not/yet/there"); });
}

TEST(FreeSpace, MissingPathsMeasureRootOrCurrentFolder) {
  ExpectSameVolumeReading("/", [] { return os::FreeSpace("/qm-no-such-dir-7f3a/x"); });
  ExpectSameVolumeReading(".", [] { return os::FreeSpace("qm-no-such-dir-7f3a/x"); });
}

TEST_F(TempDir, FreeSpaceAgreesWithTheStandardLibrary) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The standard's available figure is what an unprivileged process may use, which can be less
    // than all free blocks, so FreeSpace must report that smaller number.
    const auto before = std::filesystem::space(dir_).available;
    const auto got = os::FreeSpace(dir_);
    const auto after = std::filesystem::space(dir_).available;
    ASSERT_TRUE(got.has_value());
    if (before == after && static_cast<uintmax_t>(*got) == before) return;
  }
  FAIL() << "free space never matched the standard library's reading";
}

TEST(IsDiskFull, FirstErrnoDecides) {
  using plat::Error;
  // Reused below inside further wrappers: the search must pass through them to the errno, while
  // the last row has the right words but no errno and does not count.
  const Error enospc = plat::PathErrno("write", "/x/y", ENOSPC);
  const struct {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"no error", nullptr, false},
      {"bare ENOSPC", plat::ErrnoError(ENOSPC), true},
      {"path error", enospc, true},
      {"wrapped twice", plat::WrapError("b", plat::WrapError("a", enospc)), true},
      {"other errno", plat::PathErrno("write", "/x", EIO), false},
      {"path error around a wrapper",
       std::make_shared<plat::PathError>("open", "/x", plat::WrapError("w", enospc)), true},
      {"text only", plat::NewError("no space left on device"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::isDiskFull(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace qm
