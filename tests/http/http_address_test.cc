// Addresses shown without their credentials.
#include "platform/http_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::plat {
namespace {

TEST(WithoutCredentials, DropsTheUserInformationOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@host/", "https://host/"},
      {"https://token@host:8443/a/b?q=1#f", "https://host:8443/a/b?q=1#f"},
      {"HTTP://u:p@[::1]:80/x", "HTTP://[::1]:80/x"},
      {"http://a@b:c@host/", "http://host/"},    // up to the last "@"
      {"http://u:p@host", "http://host"},        // no path
      {"http://u:p@host?x", "http://host?x"},    // a query right after
      {"//u:p@host/m.json", "//host/m.json"},    // network-path reference
      {"https://host/a@b", "https://host/a@b"},  // "@" in the path stays
      {"https://host/?to=x@y", "https://host/?to=x@y"},
      {"https://host/", "https://host/"},
      {"ftp://u:p@host/", "ftp://host/"},
      {"mailto:user@host", "mailto:user@host"},  // no authority
      {"../objects/a@b", "../objects/a@b"},
      {"not a url@all", "not a url@all"},
      {"http://u:p@[::1/x", "http://[::1/x"},  // does not parse, still hidden
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutCredentials(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qm::plat
