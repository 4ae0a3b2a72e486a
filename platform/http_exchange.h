// One exchange of the HTTP client with libcurl. Not for use outside
// platform/.
//
// An Exchange lives for one request on the caller's thread: Configure sets
// every option on a freshly reset easy handle (the returned header list
// must outlive Run), Run drives the transfer on the pair's multi handle
// until it ends, the sink stops it, a phase limit runs out or `ctx` ends.
// Run returns what HttpClient::Do promises.
#ifndef QM_PLATFORM_HTTP_EXCHANGE_H_
#define QM_PLATFORM_HTTP_EXCHANGE_H_

#include <curl/curl.h>

#include <memory>
#include <span>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_drain.h"
#include "platform/http_phases.h"
#include "platform/http_trust.h"

namespace qm::plat {

// Whether `s` starts with `prefix`, ignoring ASCII letter case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The state of one exchange, shared with libcurl's callbacks.
class Exchange {
 public:
  Exchange(const HttpRequest& request, HttpResponseSink& sink, const HttpClientSettings& settings);

  // Sets every option of the request on a freshly reset handle.
  Slist Configure(CURL* easy, const HttpClientSettings& settings, TrustStore& trust);
  Expected<int> Run(const Context& ctx, CURL* easy, CURLM* multi);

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
  // The next moment the poll loop must look at the time: the drain's end
  // while a declined body drains, else the phase limit's.
  PhaseTimer::SteadyClock::time_point Deadline() const;
  Error CurlFailure(CURLcode code) const;

  const HttpRequest& request_;
  HttpResponseSink& sink_;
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
  char errbuf_[CURL_ERROR_SIZE];
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_EXCHANGE_H_
