// The rule that ends LoadManifest's walk through its addresses early.
#ifndef QM_CORE_FETCH_ADDRESS_LOOP_H_
#define QM_CORE_FETCH_ADDRESS_LOOP_H_

#include "platform/context.h"
#include "platform/error.h"

namespace qm::fetch {

// Whether an address that failed with `err` ends the walk with the
// context's error instead of moving on: when `ctx` has ended, unless `err`
// is the very sentinel ErrBadSignature. A bad signature is the address's
// own fault, not a symptom of the cancellation, so the walk goes on (and
// the next address fails at once on the ended context).
bool cancellationEndsWalk(const plat::Error& err, const plat::Context& ctx);

}  // namespace qm::fetch

#endif  // QM_CORE_FETCH_ADDRESS_LOOP_H_
