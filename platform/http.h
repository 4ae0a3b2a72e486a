// The HTTP client of a run: a thin, thread-safe layer over libcurl.
//
// One HttpClient serves every request of a run, and keeps connections for
// reuse across requests and threads. HTTPS requests all run on one shared
// transfer driver (a thread of the client's own), so that over HTTP/2 the
// requests to one server share one connection, the one that brought the
// manifest included, and pay its TLS set-up once; over HTTP/1.1 each
// running request has a connection of its own (no pipelining), kept for
// the next. Once that driver has brought 64 MiB (a large install, which
// one thread would slow down), HTTPS requests are dealt over up to four
// drivers, each with its own connections. Plain HTTP requests are driven
// on the caller's thread by transfer drivers from a pool, each with its
// own connections. Either way
// each request is woken at once when its context ends, so cancellation and
// deadlines act within milliseconds at every stage: connecting, waiting for
// headers, reading the body.
//
// Fixed behaviour: http and https only (also after redirects); TLS peer and
// host verification on; HTTP/2 offered on TLS; redirects followed (at most 9,
// the 10th fails), resending the caller's headers; no cookies; connect 15 s,
// TLS 15 s, response headers 30 s after the request was sent (each hop of a
// redirect chain has its own; a test can time them on a clock of its own,
// see HttpClientSettings); TCP keep-alive
// 30 s; connections kept for reuse by up to 64 idle transfer drivers (one
// per download worker, each with its connections to every host it used)
// and by the shared drivers (up to 64 idle connections each), and closed
// after 60 s idle, at the client's next request (the idle time
// is measured on the clock seam of platform/clock.h); proxies
// from HTTP_PROXY / HTTPS_PROXY / NO_PROXY and their lower-case forms, read
// for every request (the rules are in platform/http_proxy.h); the system's
// trust (Linux: its CA bundle, read once per client and shared by all its
// connections; macOS: the system's verdict on each chain; see
// platform/http_trust.h); SSLKEYLOGFILE ignored.
// Addresses in error texts are shown without credentials
// (platform/http_address.h).
#ifndef QM_PLATFORM_HTTP_H_
#define QM_PLATFORM_HTTP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_address.h"
#include "platform/http_trust.h"

namespace qm::plat {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string url;                  // absolute http or https address
  std::vector<HttpHeader> headers;  // sent exactly as given, also after redirects
  // Ask for gzip and hand back the decoded body. Never set it on a request
  // with a Range header: a ranged compressed entity decodes silently short.
  bool accept_gzip = false;
};

// Receives one response as it arrives, on the thread that called Do.
class HttpResponseSink {
 public:
  virtual ~HttpResponseSink() = default;
  // The final status, after redirects, once its headers have arrived.
  // Return false to end the exchange without reading the body; Do then
  // returns success. (A body declared at most 64 KiB long is still read, for
  // up to a second, and dropped, so that its connection can be reused.)
  virtual bool OnStatus(int status) = 0;
  // A piece of the (decoded) body. Return true to take more, false to stop
  // taking bytes (the exchange then ends at once and Do returns success; the
  // connection is kept only when the answer ended with this piece), or an
  // error, which ends the exchange and is what Do returns.
  virtual Expected<bool> OnBody(std::span<const std::byte> data) = 0;
  // Called while the body is arriving when nothing has come for about a
  // second: a sink that gathers pieces before using them can use what it
  // holds now. The result means what OnBody's does.
  virtual Expected<bool> OnPause() { return true; }
};

// A failure to complete an exchange that is not an HTTP status: name
// look-up, connection refused or reset, TLS, a client time-out, too many
// redirects, a connection lost while the body was read, a bad address.
// Its text is "Get \"<url>\": <what went wrong>", the address shown
// without credentials.
class NetworkError : public ErrorValue {
 public:
  NetworkError(std::string url, int curl_code, std::string detail)
      : url_(std::move(url)), curl_code_(curl_code), detail_(std::move(detail)) {}
  const std::string& url() const { return url_; }
  int curl_code() const { return curl_code_; }
  std::string Message() const override {
    return "Get \"" + WithoutCredentials(url_) + "\": " + detail_;
  }

 private:
  std::string url_;
  int curl_code_;
  std::string detail_;
};

// The client's fixed limits.
inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{15'000};
inline constexpr std::chrono::milliseconds kResponseHeaderTimeout{30'000};

struct HttpClientSettings {
  // Tests only: a CA bundle to trust instead of the system's. The command
  // never sets it.
  std::string ca_file_for_tests{};
  // Tests only: stands in for the system's verifier of server chains (the
  // Security framework on macOS), so that the way its verdict reaches
  // libcurl runs on Linux too. The command never sets it.
  ChainVerifier system_trust_for_tests{};
  // Tests only: shorter limits instead of the three above (zero keeps the
  // constant). The command never sets them.
  std::chrono::milliseconds connect_timeout_for_tests{0};
  std::chrono::milliseconds tls_timeout_for_tests{0};
  std::chrono::milliseconds header_timeout_for_tests{0};
  // Tests only: fewer idle transfer drivers kept than the 64 of the
  // command (zero keeps 64).
  size_t idle_limit_for_tests = 0;
  // Tests only: plain HTTP requests too on the shared driver, so that its
  // promises can be tested against the fault server. The command never
  // sets it.
  bool shared_driver_for_tests = false;
  // Tests only: HTTPS requests are dealt over several drivers once the
  // first has brought this many body bytes, instead of 64 MiB (zero keeps
  // 64 MiB). The command never sets it.
  int64_t spread_after_bytes_for_tests = 0;
  // Tests only: the clock that times the phase limits and the drain of a
  // declined body, instead of the system clock. The command never sets it.
  // (It is the client's own, not the current clock of platform/clock.h: a
  // test that drives that one for the install engine's pauses must not
  // pass these limits by the way.)
  Clock* clock_for_tests = nullptr;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one GET exchange and streams it into `sink`. Returns the final
  // status once the exchange ended normally or `sink` stopped it; the
  // context's error (unchanged) when `ctx` ended; the sink's error; or a
  // NetworkError. A body cut short by the peer is a NetworkError.
  Expected<int> Do(const Context& ctx, const HttpRequest& request, HttpResponseSink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_H_
