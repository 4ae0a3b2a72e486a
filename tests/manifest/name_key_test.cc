#include "manifest/name_key.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::manifest {
namespace {

// A path is its own key exactly when it is ASCII without capitals, whatever
// the byte and wherever it stands (within an eight-byte word or after).
TEST(NameKeyTest, OwnKeyForEveryByteInEveryPlace) {
  for (size_t length : {1, 7, 8, 9, 16, 19}) {
    for (size_t at = 0; at < length; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string path(length, 'a');
        path[at] = static_cast<char>(c);
        const bool own = c < 0x80 && !(c >= 'A' && c <= 'Z');
        ASSERT_EQ(IsOwnNameKey(path), own) << "byte " << c << " at " << at << " of " << length;
        if (own) {
          EXPECT_EQ(NameKey(path), path);
        }
      }
    }
  }
}

TEST(NameKeyTest, Keys) {
  const struct {
    std::string path;
    std::string key;
  } cases[] = {
      {"Data/A.TXT", "data/a.txt"},
      {"Caf\u00c9/x", "cafe\u0301/x"},      // decomposed, then lowered
      {"\u0130", "i\u0307"},                // decomposed before lowering
      {"\u212b", "a\u030a"},                // a singleton decomposition
      {"a\u0301\u0323", "a\u0323\u0301"},   // marks in canonical order
      {"x\xff/\u00e9", "x\ufffd/e\u0301"},  // a byte that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(NameKey(c.path), c.key) << c.path;
}

}  // namespace
}  // namespace qm::manifest
