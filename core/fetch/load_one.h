// One step of LoadManifest's walk, shared with the fetch module's tests.
#ifndef QM_CORE_FETCH_LOAD_ONE_H_
#define QM_CORE_FETCH_LOAD_ONE_H_

#include <string>
#include <vector>

#include "core/fetch/fetch.h"

namespace qm::fetch {

// Loads the manifest at one address, `depth` manifest redirects deep, with
// LoadManifest's rules for a single address: its redirects followed while
// `depth` stays below 3 (else "redirecionamentos demais na lista de
// arquivos"), ErrInstallerTooOld for a manifest that demands a newer
// installer, "lista de arquivos sem endereço de download" when no mirror
// resolves. Errors of the GET and of opening the manifest pass unchanged.
plat::Expected<Loaded> loadOne(const plat::ContextPtr& ctx, Client& client, const std::string& url,
                               int depth, const std::vector<std::string>& keys, bool allow_unsigned,
                               const std::string& installer_version);

}  // namespace qm::fetch

#endif  // QM_CORE_FETCH_LOAD_ONE_H_
