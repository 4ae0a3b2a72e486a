/*
 * Gives each test a new folder and resolves the names it passes against it.
 */
#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include "tests/support/folder_contents.h"

namespace qm::test {

namespace fs = std::filesystem;

void TempFolderTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "qm-test-XXXXXX").string();
  // On failure the assertion leaves SetUp with dir_ still empty. TearDown runs even then, and its
  // check skips the removal.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
}

void TempFolderTest::TearDown() {
  if (!dir_.empty()) fs::remove_all(dir_);
}

std::string TempFolderTest::P(std::string_view rel) const { return (dir_ / rel).string(); }

void TempFolderTest::Put(std::string_view rel, std::string_view content) const {
  WriteFileText(dir_ / rel, content);
}

std::string TempFolderTest::Get(std::string_view rel) const { return ReadFileText(dir_ / rel); }

}  // namespace qm::test
