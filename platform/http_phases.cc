/*
 * Steps one exchange through its phases and turns an expired limit into an error. libcurl's
 * callbacks report new sockets, sent requests and ended headers, while Exchange::Watch polls for
 * what they don't show: a followed redirect, then a connected socket, then an overdue phase.
 * Entering a timed phase restarts phase_start_, so time left over from one phase is not carried
 * into the next.
 */
#include "platform/http_phases.h"

#include <sys/socket.h>

#include <memory>

#include "platform/http.h"

namespace qm::plat {

void PhaseTimer::StartHop() {
  phase_ = Phase::kConnecting;
  phase_start_ = clock_.Now();
  hop_sockets_.clear();
}

void PhaseTimer::SocketOpened(curl_socket_t fd) {
  if (phase_ == Phase::kRedirectBody) StartHop();  // a new connection for the next hop
  hop_sockets_.push_back(fd);
}

void PhaseTimer::NoteConnected() {
  if (phase_ != Phase::kConnecting) return;
  // getpeername fails until the TCP connect has completed, so one success among several sockets
  // tried in parallel is enough to leave the connecting phase.
  for (curl_socket_t fd : hop_sockets_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      phase_ = Phase::kHandshake;
      phase_start_ = clock_.Now();
      hop_sockets_.clear();
      return;
    }
  }
}

void PhaseTimer::RequestSent() {
  phase_ = Phase::kAwaitingHeaders;
  phase_start_ = clock_.Now();
  hop_sockets_.clear();
}

void PhaseTimer::RedirectHeadersEnded(long redirects) {
  phase_ = Phase::kRedirectBody;
  redirects_at_block_ = redirects;
}

void PhaseTimer::NoteFollowed(long redirects) {
  // If 1 redirect had been followed when the headers ended, a count of 2 starts the hop. When
  // SocketOpened started it first, the phase has already changed and the connect limit is not
  // restarted.
  if (phase_ == Phase::kRedirectBody && redirects > redirects_at_block_) StartHop();
}

PhaseTimer::SteadyClock::time_point PhaseTimer::Deadline() const {
  switch (phase_) {
    case Phase::kConnecting:
      return phase_start_ + connect_;
    case Phase::kHandshake:
      return phase_start_ + tls_;
    case Phase::kAwaitingHeaders:
      return phase_start_ + headers_;
    case Phase::kRedirectBody:
    case Phase::kBody:
      break;
  }
  // No clock reading reaches this, so Overdue returns null for both body phases.
  return SteadyClock::time_point::max();
}

Error PhaseTimer::Overdue(SteadyClock::time_point now, const std::string& url) const {
  if (now < Deadline()) return nullptr;
  std::string what;
  switch (phase_) {
    case Phase::kConnecting:
      what = "connection timed out after " + std::to_string(connect_.count()) + " ms";
      break;
    case Phase::kHandshake:
      what = "TLS handshake timed out after " + std::to_string(tls_.count()) + " ms";
      break;
    case Phase::kAwaitingHeaders:
      what = "timeout awaiting response headers after " + std::to_string(headers_.count()) + " ms";
      break;
    case Phase::kRedirectBody:
    case Phase::kBody:
      return nullptr;
  }
  return std::make_shared<NetworkError>(url, CURLE_OPERATION_TIMEDOUT, what);
}

}  // namespace qm::plat
