#include <algorithm>
#include <chrono>

#include "core/fetch/fetch.h"
#include "core/fetch/url.h"
#include "platform/gofmt.h"
#include "platform/http_address.h"

namespace qm::fetch {
namespace {

constexpr auto kGetDeadline = std::chrono::seconds(60);

// Keeps a 200 body up to max + 1 bytes (one more than allowed, so that an
// over-long body is recognised without reading the rest).
class BoundedBody : public plat::HttpResponseSink {
 public:
  explicit BoundedBody(int64_t max) : limit_(max + 1) {}

  // Any other status fails without its body being read.
  bool OnStatus(int status) override { return status == 200; }

  plat::Expected<bool> OnBody(std::span<const std::byte> data) override {
    const auto room = static_cast<size_t>(limit_ - static_cast<int64_t>(body_.size()));
    const size_t take = std::min(room, data.size());
    body_.append(reinterpret_cast<const char*>(data.data()), take);
    return static_cast<int64_t>(body_.size()) < limit_;
  }

  std::string& body() { return body_; }

 private:
  const int64_t limit_;
  std::string body_;
};

// Cancels the exchange's own context on every path out of get.
struct CancelOnExit {
  plat::ContextPtr ctx;
  ~CancelOnExit() { ctx->Cancel(); }
};

}  // namespace

plat::Expected<std::string> get(const plat::ContextPtr& ctx, Client& client, const std::string& url,
                                int64_t max) {
  CancelOnExit child{plat::Context::WithTimeout(ctx, kGetDeadline)};
  if (auto parsed = parseCheck(url); !parsed) return plat::Fail(parsed.error());

  plat::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Cache-Control", "no-cache"}};
  request.accept_gzip = true;

  BoundedBody sink(max);
  auto done = client.Do(*child.ctx, request, sink);
  if (!done) return plat::Fail(done.error());
  if (*done != 200) return plat::Fail(std::make_shared<HTTPError>(url, *done));
  if (static_cast<int64_t>(sink.body().size()) > max) {
    return plat::Fail(plat::Errorf("%s: resposta grande demais", {plat::WithoutCredentials(url)}));
  }
  return std::move(sink.body());
}

}  // namespace qm::fetch
