/*
 * Defines two fixed errors that fail a fetch attempt.
 */
#include "core/install/errors.h"

namespace qm::install {

const plat::Error errMismatch = plat::NewError("conteúdo diferente do esperado");
// Ends the pass without another resume.
const plat::Error errNoRange = plat::NewError("servidor ignorou Range");

}  // namespace qm::install
