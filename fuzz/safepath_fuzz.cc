// Hostile paths: every path of a manifest is joined to the installation
// folder and written to, so an accepted path must stay inside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "manifest/manifest.h"
#include "platform/path.h"

namespace {

void CheckSafe(std::string_view p) {
  FUZZ_CHECK(!p.empty());
  FUZZ_CHECK(p.front() != '/');
  FUZZ_CHECK(p.find('\\') == std::string_view::npos);
  FUZZ_CHECK(p.find(':') == std::string_view::npos);
  FUZZ_CHECK(qm::plat::Clean(p) == p);
  for (unsigned char c : p) FUZZ_CHECK(c >= 32);
  size_t start = 0;
  while (true) {
    const size_t end = p.find('/', start);
    const std::string_view part = p.substr(start, end - start);
    FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    FUZZ_CHECK(part.back() != '.' && part.back() != ' ');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Joined to a folder, it stays below that folder.
  const std::string joined = qm::plat::Join("/install/dir", p);
  FUZZ_CHECK(joined.starts_with("/install/dir/"));
}

bool LowerHex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view p(reinterpret_cast<const char*>(data), size);
  if (qm::manifest::SafePath(p)) CheckSafe(p);

  const std::string cleaned = qm::plat::Clean(p);
  FUZZ_CHECK(qm::plat::Clean(cleaned) == cleaned);
  (void)qm::plat::Dir(p);

  FUZZ_CHECK(qm::manifest::validHash(p) == LowerHex(p));
  if (qm::manifest::validHash(p)) FUZZ_CHECK(qm::manifest::SafePath(qm::manifest::ObjectPath(p)));
  return 0;
}
