// The shared driver of an HTTP client. Not for use outside platform/.
//
// One thread runs every transfer given to the driver on one libcurl multi
// handle, which holds the connections. libcurl multiplexes only transfers
// of one multi handle, so over HTTP/2 the transfers to a server share one
// connection (its one TLS set-up), where a driver per worker would open a
// connection each; over HTTP/1.1 each transfer has a connection of its
// own, kept for the next transfer to that server. A transfer that finds a
// connection still being set up waits to learn whether it can share it.
//
// Each request blocks its caller, which gets its sink calls on its own
// thread through a Relay (http_relay.h). The driver watches every
// exchange's phase limits and wakes at once for a caller's command, so
// cancellation acts within milliseconds. Connections idle for
// kIdleConnectionLife (measured on the clock seam of platform/clock.h)
// while no transfer runs are closed at the next request. Any number of
// threads call Run at once.
#ifndef QM_PLATFORM_HTTP_DRIVER_H_
#define QM_PLATFORM_HTTP_DRIVER_H_

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_exchange.h"
#include "platform/http_relay.h"
#include "platform/thread.h"

namespace qm::plat {

class HttpDriver {
 public:
  // Starts the driver's thread; the system's refusal comes back as an
  // error. At most `max_connections` idle connections are kept.
  static Expected<std::unique_ptr<HttpDriver>> Start(long max_connections);
  // Ends the thread. No Run may be under way.
  ~HttpDriver();
  HttpDriver(const HttpDriver&) = delete;
  HttpDriver& operator=(const HttpDriver&) = delete;

  // Body bytes of the transfers finished so far (as received, before
  // decoding).
  int64_t BodyBytes() const { return body_bytes_.load(std::memory_order_relaxed); }

  // An easy handle for the next request, reset; null when libcurl cannot
  // make one.
  CURL* TakeEasy();
  void GiveEasy(CURL* easy);

  // Runs `exchange`, configured on `easy`, whose sink is `relay`, and hands
  // its response to `sink` on this thread. Returns what HttpClient::Do
  // promises.
  Expected<int> Run(const Context& ctx, Exchange& exchange, CURL* easy, Relay& relay,
                    HttpResponseSink& sink);

 private:
  struct Transfer;
  enum class Kind { kAdd, kResume, kEnd, kStop };
  struct Command {
    Kind kind;
    uint64_t id;
    Transfer* added;  // for kAdd only: alive until the transfer is finished
  };

  explicit HttpDriver(CURLM* multi, long max_connections);
  void Post(Command c);
  void Loop();
  // False once the driver is to stop and nothing runs.
  bool Apply(const std::vector<Command>& commands);
  void Add(Transfer* t);
  Transfer* Find(uint64_t id) const;
  void FinishDone();
  void WatchAll();
  int WaitMs() const;
  // Takes the transfer off the multi handle and hands the relay its result
  // (`result` as in Exchange::Outcome); `t` is not touched afterwards.
  void Finish(Transfer* t, std::optional<CURLcode> result);
  void Abandon(Transfer* t, Error err);
  void Detach(Transfer* t);
  // A fresh multi handle when every connection has been idle too long.
  void DropIdleConnections();

  const long max_connections_;
  std::atomic<int64_t> body_bytes_{0};
  std::mutex mu_;
  CURLM* multi_;  // replaced only under mu_, where callers wake it
  std::vector<Command> commands_;
  uint64_t next_id_ = 1;
  std::vector<CURL*> idle_easy_;
  Thread thread_;

  // The driver thread's own.
  std::vector<Transfer*> active_;
  TimePoint idle_since_{};
  bool used_ = false;  // some transfer ran since the multi handle was made
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_DRIVER_H_
