// The HTTP client's pool of transfer drivers. Not for use outside platform/.
//
// A libcurl multi handle holds the connection cache, so the pool keeps
// (easy, multi) pairs: a request takes one and gives it back, with its live
// connections, for the next request on any thread. Every download worker
// (at most 64) finds its warm connections when it comes back for the next
// object; a pair idle for kIdleConnectionLife (measured on the clock seam
// of platform/clock.h, so tests can age the pool) is closed at the
// client's next request. Any number of threads take and give at once.
#ifndef QM_PLATFORM_HTTP_POOL_H_
#define QM_PLATFORM_HTTP_POOL_H_

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"

namespace qm::plat {

// How long an idle connection is kept for reuse.
inline constexpr auto kIdleConnectionLife = std::chrono::seconds(60);

class HttpPool {
 public:
  struct Pair {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    TimePoint idle_since;
  };

  // Keeps at most `idle_limit` idle pairs.
  explicit HttpPool(size_t idle_limit) : idle_limit_(idle_limit) {}
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  // The most recently used pair (its connections are the warmest), after
  // dropping pairs whose connections have all aged out; a new pair when
  // none is idle; nothing when libcurl cannot make one.
  std::optional<Pair> Take();

  // Resets the pair's easy handle and keeps the pair for the next Take,
  // dropping the oldest idle pair beyond the limit.
  void Give(Pair p);

 private:
  static void Destroy(Pair& p);
  void DropStale(std::vector<Pair>& out);  // under mu_

  const size_t idle_limit_;
  std::mutex mu_;
  std::vector<Pair> idle_;  // oldest first
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_POOL_H_
