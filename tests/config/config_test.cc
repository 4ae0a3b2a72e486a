/*
 * Checks how a comma-separated setting is split and which addresses and keys this build carries
 * when nothing overrides them.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::config {
namespace {

// The text is cut at every comma first, then each piece is trimmed at both ends and dropped if
// nothing remains. Quotes and backslashes are ordinary characters and do not protect a comma.
TEST(Split, TrimsUnicodeSpaceAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  const struct {
    std::string in;
    V want;
  } cases[] = {
      {"", V{}},
      {"   ", V{}},
      {",", V{}},
      {" , ,\t,\n ", V{}},
      {"a", V{"a"}},
      {"a,b", V{"a", "b"}},
      {" a , b ", V{"a", "b"}},
      {"a,,b,", V{"a", "b"}},
      {"\tk1\r\n,\v\fk2", V{"k1", "k2"}},
      {"\u0085k1\u00a0,\u3000k2\u2028", V{"k1", "k2"}},
      {"\u2003,\u205f", V{}},
      {"a b, c\u00a0d", V{"a b", "c\u00a0d"}},  // inner blanks stay
      {"\u200bk", V{"\u200bk"}},                // zero width space is not white space
      {"\"a,b\"", V{"\"a", "b\""}},             // no quoting
      {"a\\,b", V{"a\\", "b"}},                 // no escaping
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in), c.want) << "input: " << c.in;
}

TEST(BuildValues, DefaultsOfThisBuild) {
  EXPECT_EQ(InstallerVersion, "1.0.0");
  EXPECT_EQ(ProductName, "Quillmere");
  const auto urls = URLs();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].starts_with("https://")) << urls[0];
  EXPECT_TRUE(urls[0].ends_with("/qm2/manifest.json")) << urls[0];
  const auto keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  // A 32-byte key in base64 takes 44 characters, the last of them one padding sign.
  EXPECT_EQ(keys[0].size(), 44u);
  EXPECT_EQ(keys[0].back(), '=');
}

}  // namespace
}  // namespace qm::config
