/*
 * Compares pairs of version strings and checks each result in both argument orders. The rows fix
 * how missing components, suffixes, leading whitespace, signs and numbers past the signed 64-bit
 * range are treated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace qm::manifest {
namespace {

struct VersionCase {
  std::string a;
  std::string b;
  // Compared exactly, so a result of -5 where -1 is wanted fails even though its sign is right.
  int want;
};

TEST(CompareVersionsTest, Table) {
  const std::vector<VersionCase> cases = {
      {"1.0.0", "1.0", 0},
      {"1.2", "1.10", -1},
      {"1.10", "1.2", 1},
      {"1.2.3", "1.2", 1},
      {"1.2", "1.2.3", -1},
      {"1.0.0", "1.0.0-beta", 0},
      {"1.2.3-beta", "1.2.3", 0},
      {"v2", "1", -1},
      {"v1.2", "0.2", 0},
      {"", "0.0", 0},
      {"", "0.1", -1},
      {" 1.2", "1.2", 0},
      {"\t\v\f1", "1", 0},
      {"\r1", "1", 0},
      {"\u00a01.\u20032", "1.2", 0},
      {"\n1", "0", 0},
      {"\r\n1", "0", 0},
      {"-1", "0", -1},
      {"+3", "3", 0},
      {"-", "0", 0},
      {"- 1", "0", 0},
      {"1..2", "1.0.2", 0},
      {"2.5rc1", "2.5", 0},
      {"020", "20", 0},
      {"0x1f", "0", 0},
      {"9223372036854775807", "9223372036854775806", 1},
      {"-9223372036854775808", "-9223372036854775807", -1},
      {"9223372036854775808", "0", 0},
      {"99999999999999999999", "1", -1},
      {"1.0.0", "1.0.0", 0},
      {"2", "10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    // Swapping the arguments must negate the result: "1.2" against "1.10" gives -1, so the reverse
    // must give 1.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

}  // namespace
}  // namespace qm::manifest
