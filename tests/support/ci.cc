/*
 * Compares the CI variable with the exact text true, so an unset variable, 1 or TRUE gives false.
 */
#include "tests/support/ci.h"

#include <cstdlib>
#include <string_view>

namespace qm::test {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace qm::test
