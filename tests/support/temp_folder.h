// A gtest fixture with a fresh folder of its own under the system temp
// folder, removed with everything in it after each test, and short ways to
// name, write and read the files in it.
#ifndef QM_TESTS_SUPPORT_TEMP_FOLDER_H_
#define QM_TESTS_SUPPORT_TEMP_FOLDER_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qm::test {

// The bytes of `s`, for the write calls of the file tests.
inline std::span<const std::byte> BytesOf(std::string_view s) {
  return std::as_bytes(std::span(s));
}

class TempFolderTest : public ::testing::Test {
 protected:
  // Creates dir_; a failure to create it fails the test.
  void SetUp() override;
  void TearDown() override;

  // The path of `rel` inside the folder.
  std::string P(std::string_view rel) const;
  // WriteFileText and ReadFileText (tests/support/folder_contents.h) of
  // the file `rel` in the folder.
  void Put(std::string_view rel, std::string_view content) const;
  std::string Get(std::string_view rel) const;

  std::filesystem::path dir_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_TEMP_FOLDER_H_
