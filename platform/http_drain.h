// The drain of a declined answer's body. Not for use outside platform/.
//
// A body that the sink declines at its status (an error page, a busy
// answer) and that is declared at most 64 KiB long is read and dropped,
// for at most a second, so that its connection serves the next request
// instead of being cut. One exchange's thread uses a drain.
#ifndef QM_PLATFORM_HTTP_DRAIN_H_
#define QM_PLATFORM_HTTP_DRAIN_H_

#include <curl/curl.h>

#include <chrono>

#include "platform/clock.h"

namespace qm::plat {

class DeclinedBody {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // Whether the body of the declined answer with `status` on `easy` is to
  // be read and dropped; when so, the drain begins now. A 204 or 304 has no
  // body by definition: bytes a server sends after one anyway would be
  // taken for the next response, so its connection goes.
  bool Begin(CURL* easy, int status, Clock& clock);

  bool active() const { return active_; }
  // When an active drain gives up and cuts the connection after all.
  SteadyClock::time_point deadline() const { return deadline_; }

 private:
  bool active_ = false;
  SteadyClock::time_point deadline_;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_DRAIN_H_
