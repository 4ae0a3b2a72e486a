#include "platform/dealer.h"

#include <utility>

namespace qm::plat {

std::optional<size_t> Dealer::Next() {
  if (failed_.load(std::memory_order_acquire)) return std::nullopt;
  if (until_ != nullptr && until_->Done()) return std::nullopt;
  // Read before the increment, so that asking again and again after the
  // end never moves the counter past the end by more than the askers.
  if (next_.load(std::memory_order_relaxed) >= count_) return std::nullopt;
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= count_) return std::nullopt;
  return i;
}

void Dealer::Fail(Error err) {
  if (!err || failed_.exchange(true, std::memory_order_acq_rel)) return;  // a later error
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

Error Dealer::FirstError() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<Thread> Dealer::StartWorkers(size_t count, const std::function<void()>& work) {
  std::vector<Thread> workers;
  auto reserved = CatchOutOfMemory([&]() -> Status {
    workers.reserve(count);
    return {};
  });
  if (!reserved) {
    Fail(reserved.error());
    return workers;
  }
  for (size_t k = 0; k < count; ++k) {
    Expected<Thread> started = StartThread(work);
    if (!started) {
      Fail(started.error());
      break;
    }
    workers.push_back(std::move(*started));
  }
  return workers;
}

}  // namespace qm::plat
