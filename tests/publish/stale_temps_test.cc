// What killed publishes left in a mirror is removed by the next publish
// that finds the mirror idle; nothing else is, and nothing while another
// run holds the mirror.
#include "core/publish/stale_temps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/publish/publish.h"
#include "platform/folder_lock.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/folder_contents.h"

namespace qm::publish {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;

class StaleTemps : public test_util::PublishFolders {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PublishFolders::SetUp());
    WriteFileText(src_ / "Game.app/Game", "game");
    ASSERT_TRUE(PublishAgain());
  }

  bool PublishAgain() {
    auto summary = Publish(plat::Context::Background(), PublishOptions());
    EXPECT_TRUE(summary.has_value()) << summary.error()->Message();
    return summary.has_value();
  }

  // Names as publishes killed mid-write leave them, relative to the mirror.
  static std::vector<std::string> KilledLeftovers() {
    const std::string hash = "ab" + std::string(62, '7');
    return {
        "manifest.json.tmp4242.0",           "releases/.new4242.1.tmp",
        "releases/.new4242.1.tmp.tmp4242.2", "objects/ab/" + hash + ".tmp4242.3",
        "objects/ab/" + hash + ".tmp17.12",
    };
  }

  // Files of other names, which are no one's temporary files of ours.
  static std::vector<std::string> Others() {
    const std::string hash = "ab" + std::string(62, '7');
    return {
        "manifest.json.tmp",
        "manifest.json.tmp4242",
        "other.json.tmp4242.0",
        "notes.tmp1.2",
        "releases/.new4242.1.tmpx",
        "releases/new4242.1.tmp",
        "objects/ab/notes.txt",
        "objects/ab/" + hash + ".tmp4242",
        "objects/ab/" + hash + ".tmpx.1",
        "objects/ab/cd" + std::string(62, '7') + ".tmp1.2",  // not of this folder
        "objects/ab/" + std::string(64, 'A') + ".tmp1.2",
        "objects/zz/" + hash + ".tmp1.2",
    };
  }

  void Plant(const std::vector<std::string>& names) const {
    for (const std::string& name : names) WriteFileText(out_ / name, "left " + name);
  }
};

TEST_F(StaleTemps, NextPublishRemovesWhatKilledPublishesLeftAndNothingElse) {
  Plant(KilledLeftovers());
  Plant(Others());
  // Entries of our names that are no regular files stay too, and so does
  // what a link of such a name leads to.
  const std::string hash = "ab" + std::string(62, '7');
  fs::create_directories(out_ / ("objects/ab/" + hash + ".tmp9.9"));
  WriteFileText(dir_ / "outside", "not the mirror's");
  fs::create_symlink(dir_ / "outside", out_ / "manifest.json.tmp7.7");
  fs::create_directory_symlink(out_ / "objects/ab", out_ / "objects/cd");

  ASSERT_TRUE(PublishAgain());
  for (const std::string& name : KilledLeftovers()) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out_ / name))) << name;
  }
  for (const std::string& name : Others()) {
    EXPECT_EQ(ReadFileText(out_ / name), "left " + name) << name;
  }
  EXPECT_TRUE(fs::is_directory(out_ / ("objects/ab/" + hash + ".tmp9.9")));
  EXPECT_TRUE(fs::is_symlink(out_ / "manifest.json.tmp7.7"));
  EXPECT_EQ(ReadFileText(dir_ / "outside"), "not the mirror's");
}

// While another publish holds the mirror (shared, as every publish does),
// its temporary files may be its own work in progress: they stay.
TEST_F(StaleTemps, PublishBesideAnotherRunLeavesTemporaryFilesAlone) {
  Plant(KilledLeftovers());
  auto other = plat::LockFolderWaiting(out_.string(), plat::LockMode::kShared);
  ASSERT_TRUE(other.has_value()) << other.error()->Message();
  ASSERT_TRUE(PublishAgain());
  for (const std::string& name : KilledLeftovers()) {
    EXPECT_TRUE(fs::exists(out_ / name)) << name;
  }
  (void)other->Close();
  ASSERT_TRUE(PublishAgain());
  for (const std::string& name : KilledLeftovers()) {
    EXPECT_FALSE(fs::exists(out_ / name)) << name;
  }
}

}  // namespace
}  // namespace qm::publish
