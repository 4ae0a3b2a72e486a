/*
 * Words a failed HTTP status for the reader, with credentials stripped from the address.
 */
#include "core/fetch/fetch.h"
#include "platform/gofmt.h"
#include "platform/http_address.h"

namespace qm::fetch {

std::string HTTPError::Message() const {
  return plat::Format("%s: HTTP %d", {plat::WithoutCredentials(URL), Status});
}

}  // namespace qm::fetch
