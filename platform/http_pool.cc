/*
 * Lends out idle handle pairs from a vector kept in the order they came back: Give appends, Take
 * pops the newest. Both collect expired pairs under the lock but destroy them after releasing it,
 * so closing connections does not hold up other threads.
 */
#include "platform/http_pool.h"

#include <algorithm>

namespace qm::plat {
namespace {

constexpr long kMaxConnectionsPerPair = 8;

}  // namespace

HttpPool::~HttpPool() {
  for (Pair& p : idle_) Destroy(p);
}

void HttpPool::Destroy(Pair& p) {
  if (p.easy) curl_easy_cleanup(p.easy);
  if (p.multi) curl_multi_cleanup(p.multi);
  p = Pair{};
}

std::optional<HttpPool::Pair> HttpPool::Take() {
  std::vector<Pair> stale;
  std::optional<Pair> out;
  {
    std::lock_guard lock(mu_);
    DropStale(stale);
    if (!idle_.empty()) {
      out = idle_.back();
      idle_.pop_back();
    }
  }
  for (Pair& p : stale) Destroy(p);
  if (out) return out;
  Pair p;
  p.easy = curl_easy_init();
  p.multi = curl_multi_init();
  // One handle may exist without the other; Destroy frees whichever was made.
  if (!p.easy || !p.multi) {
    Destroy(p);
    return std::nullopt;
  }
  curl_multi_setopt(p.multi, CURLMOPT_MAXCONNECTS, kMaxConnectionsPerPair);
  return p;
}

void HttpPool::Give(Pair p) {
  // Clears the options, with their pointers into the finished request, but keeps the live
  // connections.
  curl_easy_reset(p.easy);
  p.idle_since = CurrentClock().Now();
  std::vector<Pair> drop;
  {
    std::lock_guard lock(mu_);
    DropStale(drop);
    idle_.push_back(p);
    while (idle_.size() > idle_limit_) {
      drop.push_back(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
  for (Pair& d : drop) Destroy(d);
}

void HttpPool::DropStale(std::vector<Pair>& out) {
  const auto limit = CurrentClock().Now() - kIdleConnectionLife;
  // Stable, because Give's eviction needs oldest first. A pair idle for exactly 60 seconds stays.
  auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                    [&](const Pair& p) { return p.idle_since >= limit; });
  out.insert(out.end(), keep, idle_.end());
  idle_.erase(keep, idle_.end());
}

}  // namespace qm::plat
