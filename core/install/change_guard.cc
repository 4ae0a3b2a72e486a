// The checks made before the install changes the folder.
#include "core/install/internal.h"
#include "platform/folder_lock.h"

namespace qm::install {

changeGuard::changeGuard(const Options& opts, const plat::File* locked)
    : dir_(opts.Dir), locked_(locked), debt_(opts) {}

plat::Status changeGuard::stillOurs() const {
  // With no locked folder there is nothing to compare, and the check passes.
  if (locked_ == nullptr) return {};
  auto same = plat::StillAt(*locked_, dir_);
  if (!same) return plat::Fail(same.error());
  if (!*same) return plat::Fail(std::make_shared<ErrFolderMoved>(dir_));
  return {};
}

// The folder check must come first, since incur may delete the state file. incur acts once; later
// calls get its stored outcome.
plat::Status changeGuard::beforeChange() {
  if (auto ours = stillOurs(); !ours) return ours;
  return debt_.incur();
}

}  // namespace qm::install
