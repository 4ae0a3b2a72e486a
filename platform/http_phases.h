// The limits on the phases of one HTTP exchange that libcurl does not time
// itself. Not for use outside platform/.
//
// libcurl has no limit for the wait for response headers and one limit for
// TCP and TLS set-up together, so the client times the phases itself:
// connecting, from the start of each hop (redirects start a new hop) until
// the connection is up; the TLS handshake (and a proxy tunnel), from then
// until the request goes out; the response headers, from then until they
// have arrived. A redirect's own body and the final body have no limit
// here, only the caller's context. Time is read from the clock given, so
// that tests can pass the limits on a clock of their own.
//
// One exchange's thread (its poll loop and libcurl's callbacks) uses a
// timer; nothing here is thread-safe.
#ifndef QM_PLATFORM_HTTP_PHASES_H_
#define QM_PLATFORM_HTTP_PHASES_H_

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"

namespace qm::plat {

class PhaseTimer {
 public:
  using SteadyClock = std::chrono::steady_clock;

  PhaseTimer(Clock& clock, std::chrono::milliseconds connect, std::chrono::milliseconds tls,
             std::chrono::milliseconds headers)
      : clock_(clock), connect_(connect), tls_(tls), headers_(headers) {}

  // Connecting and the handshake together, for libcurl's own backstop.
  std::chrono::milliseconds SetUpLimit() const { return connect_ + tls_; }

  // A hop begins: connecting, from now.
  void StartHop();
  // libcurl opened a connection for this exchange; the first one after a
  // redirect's body starts the next hop.
  void SocketOpened(curl_socket_t fd);
  // Looks at the sockets of this hop: once one has a peer, the handshake
  // phase begins. (libcurl reports the TCP connection only once TLS is up
  // too; a reused connection goes straight to sending the request.)
  void NoteConnected();
  // The request went out: the wait for the response headers begins.
  void RequestSent();
  // A redirect's headers ended after `redirects` redirects were followed;
  // libcurl reads its body next, then follows.
  void RedirectHeadersEnded(long redirects);
  bool InRedirectBody() const { return phase_ == Phase::kRedirectBody; }
  // Starts the next hop once libcurl has finished reading the redirect and
  // moved on to the address it names (`redirects` has grown).
  void NoteFollowed(long redirects);
  // The final answer's headers ended: its body has no limit here.
  void FinalHeadersEnded() { phase_ = Phase::kBody; }
  bool InBody() const { return phase_ == Phase::kBody; }

  // When the current phase's limit runs out; the far future when it has none.
  SteadyClock::time_point Deadline() const;
  // The limit that has run out at `now`, as the NetworkError for `url`
  // ("connection timed out after <n> ms", "TLS handshake timed out after
  // <n> ms", "timeout awaiting response headers after <n> ms"), or null.
  Error Overdue(SteadyClock::time_point now, const std::string& url) const;

 private:
  enum class Phase { kConnecting, kHandshake, kAwaitingHeaders, kRedirectBody, kBody };

  Clock& clock_;
  const std::chrono::milliseconds connect_;
  const std::chrono::milliseconds tls_;
  const std::chrono::milliseconds headers_;
  Phase phase_ = Phase::kConnecting;
  SteadyClock::time_point phase_start_;
  std::vector<curl_socket_t> hop_sockets_;  // connections being set up in this hop
  long redirects_at_block_ = 0;  // redirects followed when the last redirect's headers ended
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_PHASES_H_
