// libcurl behind HttpClient: one exchange.
//
// Each exchange runs on the caller's thread, driven by a multi handle of its
// own and curl_multi_poll, which the context's OnDone callback interrupts
// with curl_multi_wakeup: cancellation and deadlines act at once instead of
// at the next progress tick.
#include "platform/http_exchange.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/http_pool.h"
#include "platform/http_proxy.h"
#include "platform/out_of_memory.h"

namespace qm::plat {
namespace {

using std::chrono::milliseconds;

constexpr long kMaxRedirects = 9;
constexpr long kKeepAliveSeconds = 30;
constexpr milliseconds kLongestPoll{1000};

bool HasRangeHeader(const HttpRequest& r) {
  return std::any_of(r.headers.begin(), r.headers.end(), [](const HttpHeader& h) {
    return StartsWithNoCase(h.name, "range") && h.name.size() == 5;
  });
}

milliseconds OrDefault(milliseconds test_value, milliseconds value) {
  return test_value.count() > 0 ? test_value : value;
}

}  // namespace

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

Exchange::Exchange(const HttpRequest& request, HttpResponseSink& sink,
                   const HttpClientSettings& settings, PausableSink* flow)
    : request_(request),
      sink_(sink),
      flow_(flow),
      clock_(settings.clock_for_tests ? *settings.clock_for_tests : SystemClock()),
      timer_(clock_, OrDefault(settings.connect_timeout_for_tests, kConnectTimeout),
             OrDefault(settings.tls_timeout_for_tests, kTlsHandshakeTimeout),
             OrDefault(settings.header_timeout_for_tests, kResponseHeaderTimeout)) {
  errbuf_[0] = '\0';
}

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
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timer_.SetUpLimit().count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::seconds(kIdleConnectionLife).count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kLargestPiece);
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
  static_cast<Exchange*>(self)->timer_.RequestSent();
  return CURL_PREREQFUNC_OK;
}

int Exchange::OnSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Exchange*>(self)->timer_.SocketOpened(fd);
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
    timer_.RedirectHeadersEnded(RedirectCount());
    return taken;
  }
  final_status_ = block_status_;
  timer_.FinalHeadersEnded();
  return DeliverStatus() ? taken : 0;
}

bool Exchange::DeliverStatus() {
  status_delivered_ = true;
  if (sink_.OnStatus(final_status_)) return true;
  stopped_by_sink_ = true;
  return drain_.Begin(easy_, final_status_, clock_);
}

size_t Exchange::Write(std::span<const std::byte> data) {
  if (!status_delivered_) {
    // Not expected (headers always end first), but the sink sees the status
    // before any byte.
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    final_status_ = static_cast<int>(code);
    timer_.FinalHeadersEnded();
    if (!DeliverStatus()) return 0;
  }
  if (drain_.active()) return data.size();
  // libcurl keeps a refused piece and offers it again once resumed.
  if (flow_ && flow_->Full()) return CURL_WRITEFUNC_PAUSE;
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

PhaseTimer::SteadyClock::time_point Exchange::Deadline() const {
  return drain_.active() ? drain_.deadline() : timer_.Deadline();
}

Error Exchange::CurlFailure(CURLcode code) const {
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code);
  if (code == CURLE_PARTIAL_FILE) detail = "unexpected EOF (" + detail + ")";
  return std::make_shared<NetworkError>(request_.url, code, detail);
}

bool Exchange::Watch() {
  if (timer_.InRedirectBody()) timer_.NoteFollowed(RedirectCount());
  timer_.NoteConnected();
  const auto now = clock_.Now();
  if (drain_.active() && now >= drain_.deadline()) return false;  // cut after all
  failure_ = timer_.Overdue(now, request_.url);
  return failure_ == nullptr;
}

Expected<int> Exchange::Run(const Context& ctx, CURL* easy, CURLM* multi) {
  Begin();
  // Registered before the handle is added: if registering fails (out of
  // memory), no handle is left in the multi stack.
  const Context::CallbackId wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    ctx.RemoveOnDone(wake);
    return Fail(
        std::make_shared<NetworkError>(request_.url, CURLE_FAILED_INIT, curl_multi_strerror(mc)));
  }

  std::optional<CURLcode> result;
  for (;;) {
    if (ctx.Done()) break;
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      failure_ =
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
    if (!Watch()) break;
    auto wait =
        std::min<PhaseTimer::SteadyClock::duration>(kLongestPoll, Deadline() - clock_.Now());
    int wait_ms = static_cast<int>(
        std::chrono::ceil<milliseconds>(std::max(wait, PhaseTimer::SteadyClock::duration{}))
            .count());
    int ready = 0;
    curl_multi_poll(multi, nullptr, 0, wait_ms, &ready);
    // A wait that ended with nothing to read (not a wake-up for an ended
    // context) is a pause in the body.
    if (ready == 0 && timer_.InBody() && !drain_.active() && !ctx.Done() && !Pause()) break;
  }

  ctx.RemoveOnDone(wake);
  curl_multi_remove_handle(multi, easy);
  return Outcome(result, &ctx);
}

Expected<int> Exchange::Outcome(std::optional<CURLcode> result, const Context* ctx) {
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
  if (ctx && ctx->Done()) return Fail(ctx->Err());
  if (failure_) return Fail(failure_);
  if (!result) {
    // Ended early with no reason of its own: a declined body's drain that
    // gave up is caught above, so this is a driver's failure.
    return Fail(
        std::make_shared<NetworkError>(request_.url, CURLE_FAILED_INIT, "transfer ended early"));
  }
  return Fail(CurlFailure(*result));
}

}  // namespace qm::plat
