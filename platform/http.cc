// libcurl behind HttpClient: the client, one per run. Its requests run as
// Exchanges (http_exchange.h) on drivers from its pool (http_pool.h).
#include "platform/http.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <mutex>
#include <optional>
#include <utility>

#include "platform/http_exchange.h"
#include "platform/http_pool.h"
#include "platform/http_trust.h"

namespace qm::plat {
namespace {

// Every download worker (at most 64) finds its warm connection when it
// comes back for the next object.
constexpr size_t kMaxIdlePairs = 64;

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

  const HttpClientSettings settings;
  TrustStore trust;
  HttpPool pool;
};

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
  std::optional<HttpPool::Pair> pair = impl_->pool.Take();
  if (!pair) {
    return Fail(
        std::make_shared<NetworkError>(request.url, CURLE_FAILED_INIT, "cannot create a transfer"));
  }
  Exchange exchange(request, sink, impl_->settings);
  Slist headers = exchange.Configure(pair->easy, impl_->settings, impl_->trust);
  Expected<int> result = exchange.Run(ctx, pair->easy, pair->multi);
  impl_->pool.Give(*pair);
  return result;
}

}  // namespace qm::plat
