// libcurl behind HttpClient: the client, one per run. Its requests run as
// Exchanges (http_exchange.h): HTTPS ones on the client's shared drivers
// (http_driver.h), where they can share a connection over HTTP/2; plain
// HTTP ones, which never speak HTTP/2, on the caller's thread on drivers
// from its pool (http_pool.h), which spares them the hand-over between
// threads.
#include "platform/http.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/http_driver.h"
#include "platform/http_exchange.h"
#include "platform/http_pool.h"
#include "platform/http_relay.h"
#include "platform/http_trust.h"
#include "platform/thread.h"

namespace qm::plat {
namespace {

// Every download worker (at most 64) finds its warm connection when it
// comes back for the next object.
constexpr size_t kMaxIdlePairs = 64;

// HTTPS requests share one driver until it has brought this much (a repair,
// the manifest, a small update stay on one connection); then up to
// kMaxDrivers share the work of a large install.
constexpr int64_t kSpreadAfterBytes = 64 << 20;
constexpr size_t kMaxDrivers = 4;

// libcurl would append the secrets of every TLS session to the file that
// SSLKEYLOGFILE names, opened at its global set-up; the program honours no
// environment but the proxy variables, so the variable is dropped first.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpClientSettings s)
      : settings(std::move(s)),
        trust(settings.ca_file_for_tests, settings.system_trust_for_tests
                                              ? settings.system_trust_for_tests
                                              : SystemChainVerifier()),
        pool(settings.idle_limit_for_tests > 0 ? settings.idle_limit_for_tests : kMaxIdlePairs) {}

  // The driver for the next HTTPS request. Every request runs on the first
  // driver, so that a run's requests to a server share its connection
  // (over HTTP/2, one TLS set-up for all), until that driver has brought
  // SpreadAfter() bytes: a transfer that large is limited by what one
  // thread does for all its pieces, so from then on requests are dealt
  // over up to kMaxDrivers drivers (each with connections of its own).
  // Drivers start when first needed.
  Expected<HttpDriver*> Driver() {
    std::lock_guard lock(driver_mu);
    if (drivers.empty() || drivers[0]->BodyBytes() >= SpreadAfter()) {
      const size_t want = drivers.empty() ? 0 : next_driver++ % MaxDrivers();
      if (want >= drivers.size()) {
        auto started = HttpDriver::Start(kMaxIdlePairs);
        if (!started) {
          if (drivers.empty()) return Fail(started.error());
          return drivers[0].get();  // the first one serves on alone
        }
        drivers.push_back(std::move(*started));
        return drivers.back().get();
      }
      return drivers[want].get();
    }
    return drivers[0].get();
  }

  int64_t SpreadAfter() const {
    return settings.spread_after_bytes_for_tests > 0 ? settings.spread_after_bytes_for_tests
                                                     : kSpreadAfterBytes;
  }
  static size_t MaxDrivers() { return std::min<size_t>(kMaxDrivers, UsableCores()); }

  Expected<int> OnPair(const Context& ctx, const HttpRequest& request, HttpResponseSink& sink);
  Expected<int> OnDriver(const Context& ctx, const HttpRequest& request, HttpResponseSink& sink);

  const HttpClientSettings settings;
  TrustStore trust;
  HttpPool pool;
  std::mutex driver_mu;
  size_t next_driver = 0;
  std::vector<std::unique_ptr<HttpDriver>> drivers;  // ended before the pool and the trust
};

namespace {

Error CannotCreate(const HttpRequest& request) {
  return std::make_shared<NetworkError>(request.url, CURLE_FAILED_INIT, "cannot create a transfer");
}

}  // namespace

Expected<int> HttpClient::Impl::OnPair(const Context& ctx, const HttpRequest& request,
                                       HttpResponseSink& sink) {
  std::optional<HttpPool::Pair> pair = pool.Take();
  if (!pair) return Fail(CannotCreate(request));
  Exchange exchange(request, sink, settings);
  Slist headers = exchange.Configure(pair->easy, settings, trust);
  Expected<int> result = exchange.Run(ctx, pair->easy, pair->multi);
  pool.Give(*pair);
  return result;
}

Expected<int> HttpClient::Impl::OnDriver(const Context& ctx, const HttpRequest& request,
                                         HttpResponseSink& sink) {
  Expected<HttpDriver*> d = Driver();
  if (!d) return Fail(d.error());
  CURL* easy = (*d)->TakeEasy();
  if (!easy) return Fail(CannotCreate(request));
  Relay relay(easy, request.accept_gzip);
  Exchange exchange(request, relay, settings, &relay);
  Slist headers = exchange.Configure(easy, settings, trust);
  Expected<int> result = (*d)->Run(ctx, exchange, easy, relay, sink);
  (*d)->GiveEasy(easy);
  return result;
}

HttpClient::HttpClient(HttpClientSettings settings) {
  GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(settings));
}

HttpClient::~HttpClient() = default;

Expected<int> HttpClient::Do(const Context& ctx, const HttpRequest& request,
                             HttpResponseSink& sink) {
  if (ctx.Done()) return Fail(ctx.Err());
  // libcurl would guess a scheme for an address without one.
  if (!StartsWithNoCase(request.url, "http://") && !StartsWithNoCase(request.url, "https://")) {
    return Fail(std::make_shared<NetworkError>(request.url, CURLE_UNSUPPORTED_PROTOCOL,
                                               "unsupported protocol scheme"));
  }
  if (StartsWithNoCase(request.url, "https://") || impl_->settings.shared_driver_for_tests) {
    return impl_->OnDriver(ctx, request, sink);
  }
  return impl_->OnPair(ctx, request, sink);
}

}  // namespace qm::plat
