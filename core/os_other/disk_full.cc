/*
 * Recognises a full disk by ENOSPC alone; a quota error (EDQUOT) gives false.
 */
#include <cerrno>

#include "core/os_other/os.h"

namespace qm::os {

bool isDiskFull(const plat::Error& err) { return plat::FirstErrnoIs(err, ENOSPC); }

}  // namespace qm::os
