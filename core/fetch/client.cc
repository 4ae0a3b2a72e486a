/*
 * Creates the default-constructed HTTP client, held by shared ownership.
 */
#include "core/fetch/fetch.h"

namespace qm::fetch {

std::shared_ptr<Client> NewClient() { return std::make_shared<Client>(); }

}  // namespace qm::fetch
