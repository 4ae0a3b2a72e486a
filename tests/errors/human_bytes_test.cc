#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/errors/human_bytes/human_bytes.h"

namespace qm::errors {
namespace {

TEST(HumanBytes, ExampleTable) {
  const struct {
    int64_t n;
    std::string want;
  } cases[] = {
      {-5, "0 B"},
      {INT64_MIN, "0 B"},
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1,0 MB"},
      {1310720, "1,3 MB"},
      {1572864, "1,5 MB"},
      {104805376, "100,0 MB"},
      {104857600, "100 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1,0 GB"},
      {1342177280, "1,3 GB"},
      {2147483648, "2,0 GB"},
      {107374182400, "100 GB"},
      {1099511627776, "1024 GB"},
      {INT64_MAX, "8589934592 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST(Itoa, DecimalWithoutSeparators) {
  const struct {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {1000000, "1000000"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(itoa(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace qm::errors
