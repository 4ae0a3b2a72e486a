// Whether the folders of earlier releases can be updated to a new one.
//
// The installer brings a folder to a release by putting each file of the
// manifest at its path and creating the manifest's folders; it never
// deletes a file to make room for a folder, nor a folder (which may hold
// what a player keeps there) to make room for a file. A release in which a
// file of an earlier release is a folder, or a folder of it is a file, as
// the Mac finds names (letter case and Unicode normalization do not
// matter), would leave every folder of that release failing to update. The
// publisher refuses such a release before anything is written; the message
// names both paths and the earlier release, whose file can then be moved
// away when leaving its players behind is intended.
#ifndef QM_CORE_PUBLISH_LAYOUT_CHANGE_H_
#define QM_CORE_PUBLISH_LAYOUT_CHANGE_H_

#include <string>

#include "manifest/manifest.h"
#include "platform/error.h"

namespace qm::publish {

// Fails when the folders of any release kept in `mirror` (releases/, then
// the live manifest.json) cannot be updated to `to`:
//   "<path>" é um arquivo na versão V (<file>) e uma pasta nesta, por
//   "<new path>": as instalações daquela versão não conseguiriam atualizar
// or
//   "<path>" é uma pasta na versão V (<file>), por "<old path>", e um
//   arquivo nesta: ...
// Releases that cannot be read are passed over (their signatures are not
// checked: the publisher wrote them); a failure to list releases/ is
// returned.
plat::Status CheckUpdatable(const std::string& mirror, const manifest::Manifest& to);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_LAYOUT_CHANGE_H_
