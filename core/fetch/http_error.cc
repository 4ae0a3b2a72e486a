#include "core/fetch/fetch.h"
#include "platform/gofmt.h"

namespace qm::fetch {

std::string HTTPError::Message() const { return plat::Format("%s: HTTP %d", {URL, Status}); }

}  // namespace qm::fetch
