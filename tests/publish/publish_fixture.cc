/*
 * Gives the publisher tests repeatable file contents and a fresh folder with its own signing key,
 * from which they take ready-made publishing options.
 */
#include "tests/publish/publish_fixture.h"

namespace qm::publish::test_util {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The + 1 keeps seed 0 off the zero state, which xorshift never leaves.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

void PublishFolders::SetUp() {
  ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
  src_ = dir_ / "src";
  out_ = dir_ / "mirror";
  std::filesystem::create_directories(src_);
  auto pub = GenerateKeyFile((dir_ / "key").string());
  ASSERT_TRUE(pub.has_value()) << pub.error()->Message();
  pub_ = *pub;
  // The seed comes only from the file; GenerateKeyFile returns the public key.
  auto seed = ReadKeyFile((dir_ / "key").string());
  ASSERT_TRUE(seed.has_value()) << seed.error()->Message();
  seed_ = *seed;
}

Options PublishFolders::PublishOptions() const {
  Options o;
  o.src = src_.string();
  o.out = out_.string();
  o.seed = seed_;
  o.chunk_size = kChunk;
  o.created = "2026-01-02T03:04:05Z";
  o.launch = "Game.app";  // an app bundle: need not be a listed file
  return o;
}

}  // namespace qm::publish::test_util
