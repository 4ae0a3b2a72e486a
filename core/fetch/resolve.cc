/*
 * Resolves a reference and refuses any result that is not http or https, which covers both
 * manifest redirects and mirror entries.
 */
#include <cctype>

#include "core/fetch/fetch.h"
#include "core/fetch/url.h"
#include "platform/gofmt.h"
#include "platform/http_address.h"

namespace qm::fetch {

plat::Expected<std::string> resolve(const std::string& base, const std::string& ref) {
  auto resolved = resolveReference(base, ref);
  if (!resolved) return resolved;
  // resolveReference has already lowered the scheme, so an exact comparison is enough.
  const std::string scheme = resolved->substr(0, resolved->find(':'));
  if (scheme != "http" && scheme != "https") {
    return plat::Fail(plat::Errorf("endereço inválido: %s", {plat::WithoutCredentials(ref)}));
  }
  return resolved;
}

}  // namespace qm::fetch
