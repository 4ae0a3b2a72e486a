/*
 * Accepts a name by its prefix first, then by looking up its lower-cased form in a fixed list.
 */
#include "core/publish/machine_junk.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/unicode.h"

namespace qm::publish {
namespace {

// Entries must be lower-case, because the lower-cased name is compared with them.
constexpr std::array<std::string_view, 6> kJunkNames = {
    ".ds_store", ".spotlight-v100", ".trashes", ".fseventsd", "thumbs.db", "desktop.ini",
};

}  // namespace

bool IsMachineJunk(std::string_view name) {
  if (name.starts_with("._")) return true;
  const std::string lower = plat::ToLower(name);
  return std::find(kJunkNames.begin(), kJunkNames.end(), lower) != kJunkNames.end();
}

}  // namespace qm::publish
