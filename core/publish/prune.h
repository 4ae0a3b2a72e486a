// Pruning a mirror: deleting the objects that no release still in use needs.
//
// Prune keeps the live release (the one manifest.json serves) and the `keep`
// releases before it (`keep` 0 keeps the live one alone), and every release
// newer than the live one, which a publish may be making live. It deletes
// every object under objects/ that none of them uses, then every objects/xx
// folder it emptied, and the release files older than those kept. Used
// means a piece of a file, or the whole of the patcher state file, which the
// installer fetches by its whole-file hash. The live release is found by its
// bytes; when none holds manifest.json's, the live manifest is still kept
// and the newest `keep` releases with it.
//
// When manifest.json is a redirect, the live manifest is the one its
// redirects lead to, followed as the installer follows them (at most three)
// as long as each leads to another file of this mirror, which is then read
// and verified in turn; a release file among them is not deleted. A
// redirect that leads elsewhere (another server, out of the mirror folder,
// an address with escapes or a query) stops the prune: what players use
// there cannot be known from this mirror.
//
// Nothing the live manifest uses is ever deleted: the live manifest and
// every kept release must be read, verified against the given public keys
// and validated first, and any failure there stops the prune before
// anything is deleted. An object whose file changed less than `grace` ago is
// kept whatever it is, because another publish may be writing the same
// mirror (the publisher touches the objects it reuses for that reason).
// A prune holds the mirror's lock exclusively (platform/folder_lock.h) from
// its first read to its last deletion, waiting for publishes that hold it
// shared: what it reads as live is what stays live until it is done.
// Nothing is deleted through a link: an objects/ or releases/ folder, or a
// folder objects/xx, that is a link (to another mirror's objects, say) is
// left alone with whatever it leads to, and the deletions happen in the
// very folders the scan held open.
// Files under objects/ that are not named by a hash (temporary files of a
// publish) and files under releases/ that are not releases are left alone.
#ifndef QM_CORE_PUBLISH_PRUNE_H_
#define QM_CORE_PUBLISH_PRUNE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace qm::publish {

struct PruneOptions {
  std::string out;   // the mirror folder
  int64_t keep = 5;  // releases kept before the live one; 0 or more
  std::chrono::seconds grace{3600};
  bool dry_run = false;           // count only; delete nothing
  std::vector<std::string> keys;  // accepted public keys (base64); must not be empty
  // Called once when a publish holds the mirror and this prune waits for it.
  std::function<void()> waiting;
  // Test seam: called once the objects to delete are chosen, just before
  // the first deletion (not with a dry run).
  std::function<void()> before_deleting;
};

struct PruneResult {
  int64_t objects = 0;                // objects removed (or that would be)
  int64_t bytes = 0;                  // their sizes
  std::vector<std::string> releases;  // release files removed (or that would be)
};

// Once `ctx` is cancelled, the prune stops between folders objects/xx, as
// it scans them and as it deletes from them, and returns the context's
// error: what it deleted by then was unused, and the release files stay.
plat::Expected<PruneResult> Prune(const plat::ContextPtr& ctx, const PruneOptions& opts);

// "N objetos removidos, SIZE liberados", or with a dry run
// "N objetos seriam removidos, SIZE"; in the singular for one object ("1
// objeto removido") or a size of one unit ("1 KB liberado").
std::string PruneLine(const PruneResult& r, bool dry_run);

// A duration such as "1d", "1h", "90m", "1h30m", "45s" or "0": one or more
// whole numbers each followed by d (a day of 24 hours), h, m or s. False
// when `text` is not one or the total does not fit.
bool ParseDuration(std::string_view text, std::chrono::seconds& out);

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_PRUNE_H_
