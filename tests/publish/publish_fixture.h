// The folders every publisher test starts from: a temporary folder (dir_)
// holding an empty source folder (src_), the place of a mirror not yet made
// (out_) and a new signing key (its file dir_/key, pub_ and seed_).
#ifndef QM_TESTS_PUBLISH_PUBLISH_FIXTURE_H_
#define QM_TESTS_PUBLISH_PUBLISH_FIXTURE_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/publish/publish.h"
#include "tests/support/temp_folder.h"

namespace qm::publish::test_util {

// The piece size of the publisher tests: the smallest a manifest allows.
inline constexpr int64_t kChunk = 65536;

// `n` bytes of a fixed pseudo-random pattern; another `seed`, other bytes.
std::string Pattern(size_t n, unsigned seed);

class PublishFolders : public test::TempFolderTest {
 protected:
  // Makes the folders and the key; a failure fails the test.
  void SetUp() override;

  // Options that publish src_ into out_ with the key, in pieces of kChunk
  // bytes, dated at a fixed time so that two runs write the same body, with
  // "Game.app" as the file to launch.
  Options PublishOptions() const;

  std::filesystem::path src_, out_;
  std::string pub_, seed_;
};

}  // namespace qm::publish::test_util

#endif  // QM_TESTS_PUBLISH_PUBLISH_FIXTURE_H_
