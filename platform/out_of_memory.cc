/*
 * Holds the one shared error value that stands for ENOMEM.
 */
#include "platform/out_of_memory.h"

#include <cerrno>

namespace qm::plat {

const Error ErrOutOfMemory = ErrnoError(ENOMEM);

}  // namespace qm::plat
