// Small file-system reads of the publisher.
#ifndef QM_CMD_QMINSTALL_PUBLISH_MIRROR_FILES_H_
#define QM_CMD_QMINSTALL_PUBLISH_MIRROR_FILES_H_

#include <string>
#include <vector>

#include "platform/error.h"

namespace qm::publish {

// The names in the folder `folder`, "." and ".." included, in no order.
plat::Expected<std::vector<std::string>> FolderNames(const std::string& folder);

// The whole content of the file at `path`.
plat::Expected<std::string> ReadWholeFile(const std::string& path);

}  // namespace qm::publish

#endif  // QM_CMD_QMINSTALL_PUBLISH_MIRROR_FILES_H_
