// libcurl behind HttpClient.
//
// Each exchange runs on the caller's thread, driven by a multi handle of its
// own and curl_multi_poll, which the context's OnDone callback interrupts
// with curl_multi_wakeup: cancellation and deadlines act at once instead of
// at the next progress tick. A multi handle holds the connection cache, so
// the pool keeps (easy, multi) pairs: a request takes one, and gives it back
// with its connections for the next request on any thread.
//
// libcurl has no limit for the wait for response headers and one limit for
// TCP and TLS set-up together, so the poll loop times the phases itself:
// connecting, from the start of each hop (redirects start a new hop) until
// the connection is up; the TLS handshake (and a proxy tunnel), from then
// until the request goes out; the response headers, from then until they
// have arrived.
#include "platform/http.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/http_proxy.h"
#include "platform/http_trust.h"
#include "platform/out_of_memory.h"

namespace qm::plat {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every download worker (at most 64) finds its warm connection when it
// comes back for the next object.
constexpr size_t kMaxIdlePairs = 64;
constexpr long kMaxConnectionsPerPair = 8;
constexpr auto kIdleConnectionLife = std::chrono::seconds(60);
constexpr long kMaxRedirects = 9;
constexpr long kKeepAliveSeconds = 30;
constexpr long kBufferSize = 262'144;
constexpr milliseconds kLongestPoll{1000};
// A body that the sink declines at its status (an error page, a busy
// answer) and that is declared this short is read and dropped, for at most
// kDrainTime, so that its connection serves the next request instead of
// being cut.
constexpr curl_off_t kMaxDrainedBody = 64 << 10;
constexpr milliseconds kDrainTime{1000};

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

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool HasRangeHeader(const HttpRequest& r) {
  return std::any_of(r.headers.begin(), r.headers.end(), [](const HttpHeader& h) {
    return StartsWithNoCase(h.name, "range") && h.name.size() == 5;
  });
}

milliseconds OrDefault(milliseconds test_value, milliseconds value) {
  return test_value.count() > 0 ? test_value : value;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The state of one exchange, shared with libcurl's callbacks.
class Exchange {
 public:
  Exchange(const HttpRequest& request, HttpResponseSink& sink, const HttpClientSettings& settings)
      : request_(request),
        sink_(sink),
        connect_timeout_(OrDefault(settings.connect_timeout_for_tests, kConnectTimeout)),
        tls_timeout_(OrDefault(settings.tls_timeout_for_tests, kTlsHandshakeTimeout)),
        header_timeout_(OrDefault(settings.header_timeout_for_tests, kResponseHeaderTimeout)) {
    errbuf_[0] = '\0';
  }

  // Sets every option of the request on a freshly reset handle.
  Slist Configure(CURL* easy, const HttpClientSettings& settings, TrustStore& trust);
  Expected<int> Run(const Context& ctx, CURL* easy, CURLM* multi);

 private:
  // kRedirectBody: a redirect's own body is read over the live connection
  // before libcurl follows it; no phase limit applies, only the caller's
  // context.
  enum class Phase { kConnecting, kHandshake, kAwaitingHeaders, kRedirectBody, kBody };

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
  void StartHop();
  // Starts the next hop once libcurl has finished reading a redirect and
  // moved on to the address it names.
  void NoteFollowed();
  long RedirectCount() const;
  void NoteConnected();
  // The phase limit that has run out, as an error, or null.
  Error Overdue(SteadyClock::time_point now) const;
  SteadyClock::time_point PhaseDeadline() const;
  Error CurlFailure(CURLcode code) const;

  const HttpRequest& request_;
  HttpResponseSink& sink_;
  const milliseconds connect_timeout_;
  const milliseconds tls_timeout_;
  const milliseconds header_timeout_;
  CURL* easy_ = nullptr;

  Phase phase_ = Phase::kConnecting;
  SteadyClock::time_point phase_start_;
  std::vector<curl_socket_t> hop_sockets_;  // connections being set up in this hop

  int block_status_ = 0;
  bool block_has_location_ = false;
  long redirects_at_block_ = 0;  // redirects followed when the last redirect's headers ended
  int final_status_ = 0;
  bool status_delivered_ = false;
  bool stopped_by_sink_ = false;
  bool draining_ = false;      // dropping a declined body to keep the connection
  curl_off_t body_bytes_ = 0;  // of the final answer, handed to the sink
  SteadyClock::time_point drain_deadline_;
  Error sink_error_;
  char errbuf_[CURL_ERROR_SIZE];
};

Slist Exchange::Configure(CURL* easy, const HttpClientSettings& settings, TrustStore& trust) {
  easy_ = easy;
  curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A backstop only: the poll loop enforces the two limits separately.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((connect_timeout_ + tls_timeout_).count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::seconds(kIdleConnectionLife).count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The client's one trust store instead of a fresh read of the bundle for
  // every connection; a TLS library that cannot take it reads the bundle
  // itself.
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Exchange::OnSslContext) == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &trust);
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  } else if (!settings.ca_file_for_tests.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file_for_tests.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);

  // Our own proxy choice, and nothing of libcurl's (which reads the
  // environment by other rules).
  const std::string proxy = ProxyFor(ProxyEnvironmentNow(), request_.url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

  // A ranged, compressed entity would decode to a short body.
  if (request_.accept_gzip && !HasRangeHeader(request_)) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  }

  Slist headers;
  curl_slist* list = curl_slist_append(nullptr, "Accept:");  // libcurl's default, not ours
  headers.reset(list);
  for (const HttpHeader& h : request_.headers) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
      headers.release();
      headers.reset(grown);
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Exchange::OnPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Exchange::OnSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  return headers;
}

// No exception may unwind through libcurl's C frames: an allocation that
// fails inside a callback is kept as the exchange's error, and the short
// count returned ends the transfer.
size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  try {
    return ex->Header(std::string_view(data, size * n));
  } catch (const std::bad_alloc&) {
    ex->sink_error_ = ErrOutOfMemory;
    return 0;
  }
}

size_t Exchange::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  try {
    return ex->Write(std::as_bytes(std::span<const char>(data, size * n)));
  } catch (const std::bad_alloc&) {
    ex->sink_error_ = ErrOutOfMemory;
    return 0;
  }
}

int Exchange::OnPrereq(void* self, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(self);
  ex->phase_ = Phase::kAwaitingHeaders;
  ex->phase_start_ = SteadyClock::now();
  ex->hop_sockets_.clear();
  return CURL_PREREQFUNC_OK;
}

int Exchange::OnSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
  auto* ex = static_cast<Exchange*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  if (ex->phase_ == Phase::kRedirectBody) ex->StartHop();  // a new connection for the next hop
  ex->hop_sockets_.push_back(fd);
  return CURL_SOCKOPT_OK;
}

CURLcode Exchange::OnSslContext(CURL*, void* ssl_ctx, void* trust) {
  static_cast<TrustStore*>(trust)->ApplyTo(ssl_ctx);
  return CURLE_OK;
}

size_t Exchange::Header(std::string_view line) {
  const size_t taken = line.size();
  if (status_delivered_) return taken;  // trailers
  if (line.starts_with("HTTP/")) {
    block_status_ = 0;
    block_has_location_ = false;
    return taken;
  }
  // libcurl follows a Location that is not blank, and nothing else.
  if (StartsWithNoCase(line, "location:")) {
    block_has_location_ = line.substr(9).find_first_not_of(" \t\r\n") != std::string_view::npos;
    return taken;
  }
  if (line != "\r\n" && line != "\n") return taken;

  // The end of one response's headers.
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  block_status_ = static_cast<int>(code);
  if (block_status_ >= 100 && block_status_ < 200) return taken;
  if (block_status_ >= 300 && block_status_ < 400 && block_has_location_) {
    // libcurl reads this response's body, then follows (or fails the
    // exchange).
    phase_ = Phase::kRedirectBody;
    redirects_at_block_ = RedirectCount();
    return taken;
  }
  final_status_ = block_status_;
  phase_ = Phase::kBody;
  return DeliverStatus() ? taken : 0;
}

bool Exchange::DeliverStatus() {
  status_delivered_ = true;
  if (sink_.OnStatus(final_status_)) return true;
  stopped_by_sink_ = true;
  // A 204 or 304 has no body by definition: bytes a server sends after one
  // anyway would be taken for the next response, so its connection goes.
  if (final_status_ == 204 || final_status_ == 304) return false;
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0 || length > kMaxDrainedBody) return false;
  draining_ = true;
  drain_deadline_ = SteadyClock::now() + kDrainTime;
  return true;
}

size_t Exchange::Write(std::span<const std::byte> data) {
  if (!status_delivered_) {
    // Not expected (headers always end first), but the sink sees the status
    // before any byte.
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    final_status_ = static_cast<int>(code);
    phase_ = Phase::kBody;
    if (!DeliverStatus()) return 0;
  }
  if (draining_) return data.size();
  body_bytes_ += static_cast<curl_off_t>(data.size());
  Expected<bool> more = sink_.OnBody(data);
  if (!more) {
    sink_error_ = more.error();
    return 0;
  }
  if (!*more) {
    stopped_by_sink_ = true;
    // Taking the piece lets libcurl end the exchange normally, which keeps
    // the connection, only when the answer ends with it; otherwise the short
    // count cuts the exchange (and its connection) at once, whatever the
    // server still announces.
    return BodyEndsHere() ? data.size() : 0;
  }
  return data.size();
}

bool Exchange::BodyEndsHere() const {
  // A decoded body's length says nothing about the declared one.
  if (request_.accept_gzip) return false;
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length >= 0 && body_bytes_ == length;
}

bool Exchange::Pause() {
  Expected<bool> more = CatchOutOfMemory([&] { return sink_.OnPause(); });
  if (!more) {
    sink_error_ = more.error();
    return false;
  }
  if (!*more) {
    stopped_by_sink_ = true;
    return false;
  }
  return true;
}

long Exchange::RedirectCount() const {
  long n = 0;
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &n);
  return n;
}

void Exchange::NoteFollowed() {
  if (phase_ == Phase::kRedirectBody && RedirectCount() > redirects_at_block_) StartHop();
}

void Exchange::StartHop() {
  phase_ = Phase::kConnecting;
  phase_start_ = SteadyClock::now();
  hop_sockets_.clear();
}

// libcurl reports the TCP connection only once TLS is up too, so look at
// the sockets it opened in this hop: one with a peer is connected. (A
// reused connection goes straight to sending the request.)
void Exchange::NoteConnected() {
  if (phase_ != Phase::kConnecting) return;
  for (curl_socket_t fd : hop_sockets_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      phase_ = Phase::kHandshake;
      phase_start_ = SteadyClock::now();
      hop_sockets_.clear();
      return;
    }
  }
}

SteadyClock::time_point Exchange::PhaseDeadline() const {
  switch (phase_) {
    case Phase::kConnecting:
      return phase_start_ + connect_timeout_;
    case Phase::kHandshake:
      return phase_start_ + tls_timeout_;
    case Phase::kAwaitingHeaders:
      return phase_start_ + header_timeout_;
    case Phase::kRedirectBody:
      break;
    case Phase::kBody:
      if (draining_) return drain_deadline_;
      break;
  }
  return SteadyClock::time_point::max();
}

Error Exchange::Overdue(SteadyClock::time_point now) const {
  if (now < PhaseDeadline()) return nullptr;
  std::string what;
  switch (phase_) {
    case Phase::kConnecting:
      what = "connection timed out after " + std::to_string(connect_timeout_.count()) + " ms";
      break;
    case Phase::kHandshake:
      what = "TLS handshake timed out after " + std::to_string(tls_timeout_.count()) + " ms";
      break;
    case Phase::kAwaitingHeaders:
      what = "timeout awaiting response headers after " + std::to_string(header_timeout_.count()) +
             " ms";
      break;
    case Phase::kRedirectBody:
    case Phase::kBody:
      return nullptr;
  }
  return std::make_shared<NetworkError>(request_.url, CURLE_OPERATION_TIMEDOUT, what);
}

Error Exchange::CurlFailure(CURLcode code) const {
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code);
  if (code == CURLE_PARTIAL_FILE) detail = "unexpected EOF (" + detail + ")";
  return std::make_shared<NetworkError>(request_.url, code, detail);
}

Expected<int> Exchange::Run(const Context& ctx, CURL* easy, CURLM* multi) {
  StartHop();
  // Registered before the handle is added: if registering fails (out of
  // memory), no handle is left in the multi stack.
  const Context::CallbackId wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    ctx.RemoveOnDone(wake);
    return Fail(
        std::make_shared<NetworkError>(request_.url, CURLE_FAILED_INIT, curl_multi_strerror(mc)));
  }

  std::optional<CURLcode> result;
  Error failure;
  for (;;) {
    if (ctx.Done()) break;
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      failure =
          std::make_shared<NetworkError>(request_.url, CURLE_FAILED_INIT, curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (!result) result = CURLE_OK;
      break;
    }
    NoteFollowed();
    NoteConnected();
    const auto now = SteadyClock::now();
    if (draining_ && now >= drain_deadline_) break;  // cut after all
    if ((failure = Overdue(now))) break;
    auto wait = std::min<SteadyClock::duration>(kLongestPoll, PhaseDeadline() - now);
    int wait_ms = static_cast<int>(
        std::chrono::ceil<milliseconds>(std::max(wait, SteadyClock::duration{})).count());
    int ready = 0;
    curl_multi_poll(multi, nullptr, 0, wait_ms, &ready);
    // A wait that ended with nothing to read (not a wake-up for an ended
    // context) is a pause in the body.
    if (ready == 0 && phase_ == Phase::kBody && !draining_ && !ctx.Done() && !Pause()) break;
  }

  ctx.RemoveOnDone(wake);
  curl_multi_remove_handle(multi, easy);

  if (sink_error_) return Fail(sink_error_);
  if (stopped_by_sink_) return final_status_;
  if (result && *result == CURLE_OK) {
    // A response that ended without a body and without being followed (a
    // redirect with a blank Location) still has its status told.
    if (!status_delivered_) {
      final_status_ = block_status_;
      DeliverStatus();
    }
    return final_status_;
  }
  if (ctx.Done()) return Fail(ctx.Err());
  if (failure) return Fail(failure);
  return Fail(CurlFailure(*result));
}

}  // namespace

struct HttpClient::Impl {
  struct Pair {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    TimePoint idle_since;  // on the clock seam, so tests can age the pool
  };

  explicit Impl(HttpClientSettings s)
      : settings(std::move(s)),
        trust(settings.ca_file_for_tests, settings.system_trust_for_tests
                                              ? settings.system_trust_for_tests
                                              : SystemChainVerifier()),
        idle_limit(settings.idle_limit_for_tests > 0 ? settings.idle_limit_for_tests
                                                     : kMaxIdlePairs) {}
  ~Impl() {
    for (Pair& p : idle) Destroy(p);
  }

  static void Destroy(Pair& p) {
    if (p.easy) curl_easy_cleanup(p.easy);
    if (p.multi) curl_multi_cleanup(p.multi);
    p = Pair{};
  }

  // The most recently used pair (its connections are the warmest), after
  // dropping pairs whose connections have all aged out.
  std::optional<Pair> Take() {
    std::vector<Pair> stale;
    std::optional<Pair> out;
    {
      std::lock_guard lock(mu);
      DropStale(stale);
      if (!idle.empty()) {
        out = idle.back();
        idle.pop_back();
      }
    }
    for (Pair& p : stale) Destroy(p);
    if (out) return out;
    Pair p;
    p.easy = curl_easy_init();
    p.multi = curl_multi_init();
    if (!p.easy || !p.multi) {
      Destroy(p);
      return std::nullopt;
    }
    curl_multi_setopt(p.multi, CURLMOPT_MAXCONNECTS, kMaxConnectionsPerPair);
    return p;
  }

  void Give(Pair p) {
    curl_easy_reset(p.easy);
    p.idle_since = CurrentClock().Now();
    std::vector<Pair> drop;
    {
      std::lock_guard lock(mu);
      DropStale(drop);
      idle.push_back(p);
      while (idle.size() > idle_limit) {
        drop.push_back(idle.front());
        idle.erase(idle.begin());
      }
    }
    for (Pair& d : drop) Destroy(d);
  }

  // Under mu.
  void DropStale(std::vector<Pair>& out) {
    const auto limit = CurrentClock().Now() - kIdleConnectionLife;
    auto keep = std::stable_partition(idle.begin(), idle.end(),
                                      [&](const Pair& p) { return p.idle_since >= limit; });
    out.insert(out.end(), keep, idle.end());
    idle.erase(keep, idle.end());
  }

  const HttpClientSettings settings;
  TrustStore trust;
  const size_t idle_limit;
  std::mutex mu;
  std::vector<Pair> idle;  // oldest first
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
  std::optional<Impl::Pair> pair = impl_->Take();
  if (!pair) {
    return Fail(
        std::make_shared<NetworkError>(request.url, CURLE_FAILED_INIT, "cannot create a transfer"));
  }
  Exchange exchange(request, sink, impl_->settings);
  Slist headers = exchange.Configure(pair->easy, impl_->settings, impl_->trust);
  Expected<int> result = exchange.Run(ctx, pair->easy, pair->multi);
  impl_->Give(*pair);
  return result;
}

}  // namespace qm::plat
