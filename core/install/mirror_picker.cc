// The mirror ranking shared by the workers of one download phase: the mirror
// with the fewest recent failures is used next, ties go to the lowest index.
#include "core/install/internal.h"

namespace qm::install {

mirrorPicker::mirrorPicker(std::vector<std::string> urls)
    : urls_(std::move(urls)), fails_(urls_.size(), 0) {}

int mirrorPicker::pick(int exclude) {
  std::lock_guard lock(mu_);
  int choice = -1;
  const int n = static_cast<int>(urls_.size());
  for (int i = 0; i < n; ++i) {
    if (i == exclude && n > 1) continue;
    if (choice < 0 || fails_[static_cast<size_t>(i)] < fails_[static_cast<size_t>(choice)]) {
      choice = i;
    }
  }
  return choice;
}

void mirrorPicker::fail(int i) {
  std::lock_guard lock(mu_);
  ++fails_[static_cast<size_t>(i)];
}

void mirrorPicker::ok(int i) {
  std::lock_guard lock(mu_);
  int64_t& count = fails_[static_cast<size_t>(i)];
  if (count > 0) --count;
}

int64_t mirrorPicker::fails(int i) {
  std::lock_guard lock(mu_);
  return fails_[static_cast<size_t>(i)];
}

}  // namespace qm::install
