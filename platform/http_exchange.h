// One exchange of the HTTP client with libcurl. Not for use outside
// platform/.
//
// An Exchange lives for one request: Configure sets every option on a
// freshly reset easy handle (the returned header list must outlive the
// transfer), then either Run drives the transfer on the caller's thread on
// a multi handle of its own, until it ends, the sink stops it, a phase
// limit runs out or `ctx` ends; or a shared driver (http_driver.h) runs it
// beside others on one multi handle with Begin, Watch and Outcome, and its
// sink is a relay (http_relay.h) that hands the response to the caller's
// thread. Run and Outcome return what HttpClient::Do promises.
#ifndef QM_PLATFORM_HTTP_EXCHANGE_H_
#define QM_PLATFORM_HTTP_EXCHANGE_H_

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_drain.h"
#include "platform/http_phases.h"
#include "platform/http_trust.h"

namespace qm::plat {

// The largest body piece libcurl hands an exchange (its receive buffer).
inline constexpr long kLargestPiece = 262'144;

// Whether `s` starts with `prefix`, ignoring ASCII letter case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A sink that can be full for a while: its exchange then pauses the
// transfer (libcurl keeps the piece and offers it again once resumed).
class PausableSink : public HttpResponseSink {
 public:
  // True while the sink takes no more bytes. Asked before every piece.
  virtual bool Full() = 0;
};

// The state of one exchange, shared with libcurl's callbacks.
class Exchange {
 public:
  // `flow`, when given, is `sink` itself, asked before each piece.
  Exchange(const HttpRequest& request, HttpResponseSink& sink, const HttpClientSettings& settings,
           PausableSink* flow = nullptr);

  // Sets every option of the request on a freshly reset handle.
  Slist Configure(CURL* easy, const HttpClientSettings& settings, TrustStore& trust);
  // Drives the transfer on `multi`, which holds no other, on this thread.
  Expected<int> Run(const Context& ctx, CURL* easy, CURLM* multi);

  // The steps of a driver that runs the exchange on a multi handle it
  // shares with others (the handle is added right after Begin).
  void Begin() { timer_.StartHop(); }
  // Between two waits on the multi handle: notes the phases libcurl does
  // not report. False when the exchange must end now: a phase limit ran
  // out (kept for Outcome), or a declined body's drain gave up.
  bool Watch();
  // The next moment Watch must be called, on clock().
  PhaseTimer::SteadyClock::time_point Deadline() const;
  Clock& clock() const { return clock_; }
  const std::string& url() const { return request_.url; }
  // What Do returns once the handle has left the multi handle: `result`
  // is libcurl's when the transfer ended by itself, none when it was ended
  // early (by Watch, or because `ctx`, when given, ended).
  Expected<int> Outcome(std::optional<CURLcode> result, const Context* ctx);

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static int OnPrereq(void* self, char*, char*, int, int);
  static int OnSocket(void* self, curl_socket_t fd, curlsocktype purpose);
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* trust);

  size_t Header(std::string_view line);
  size_t Write(std::span<const std::byte> data);
  // Tells the sink that the body paused; false when it stopped the
  // exchange or failed.
  bool Pause();
  bool DeliverStatus();
  // True when the final answer declared its length and every byte of it
  // has been handed to the sink.
  bool BodyEndsHere() const;
  long RedirectCount() const;
  Error CurlFailure(CURLcode code) const;

  const HttpRequest& request_;
  HttpResponseSink& sink_;
  PausableSink* flow_;
  CURL* easy_ = nullptr;
  Clock& clock_;  // times the phases and the drain
  PhaseTimer timer_;
  DeclinedBody drain_;

  int block_status_ = 0;
  bool block_has_location_ = false;
  int final_status_ = 0;
  bool status_delivered_ = false;
  bool stopped_by_sink_ = false;
  curl_off_t body_bytes_ = 0;  // of the final answer, handed to the sink
  Error sink_error_;
  Error failure_;  // a phase limit that ran out
  char errbuf_[CURL_ERROR_SIZE];
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_EXCHANGE_H_
