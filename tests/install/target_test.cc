// Sealing a downloaded target: it ends with exactly the manifest's size,
// whatever size it had, and keeps the bytes within that size.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/install/internal.h"
#include "tests/support/folder_contents.h"

namespace qm::install {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;

class SealTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm_seal_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Seals a temporary target holding `content` for a file of `size` bytes
  // and returns what the target holds afterwards. With a `stamp`, the
  // target's modification time is set to it before the seal.
  std::string Seal(const std::string& content, int64_t size,
                   std::optional<fs::file_time_type> stamp = {}) {
    entry_.Path = "a.bin";
    entry_.Size = size;
    state_.f = &entry_;
    state_.final = (dir_ / "a.bin").string();
    state_.target = state_.final + ".qmdl";
    state_.temp = true;
    WriteFileText(state_.target, content);
    if (stamp) fs::last_write_time(state_.target, *stamp);
    plat::Status sealed = sealTarget(state_, false);
    EXPECT_TRUE(sealed) << sealed.error()->Message();
    return ReadFileText(state_.target);
  }

  fs::path dir_;
  manifest::File entry_;
  fileState state_;
};

TEST_F(SealTargetTest, ATargetOfTheRightSizeKeepsEveryByte) {
  EXPECT_EQ(Seal("exatamente", 10), "exatamente");
}

// Cutting a file changes its modification time even when the size stays
// (and costs a journal write per file in the finish): a target of the right
// size is not cut, so it keeps the time it had.
TEST_F(SealTargetTest, ATargetOfTheRightSizeIsNotCut) {
  const fs::file_time_type stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  EXPECT_EQ(Seal("exatamente", 10, stamp), "exatamente");
  EXPECT_EQ(fs::last_write_time(state_.target), stamp);
}

TEST_F(SealTargetTest, ALongerTargetIsCutToTheSize) {
  EXPECT_EQ(Seal("exatamente e sobra", 10), "exatamente");
}

TEST_F(SealTargetTest, AShorterTargetGrowsToTheSizeWithZeros) {
  EXPECT_EQ(Seal("curto", 8), std::string("curto\0\0\0", 8));
}

TEST_F(SealTargetTest, AnEmptyFileStaysEmpty) { EXPECT_EQ(Seal("", 0), ""); }

}  // namespace
}  // namespace qm::install
