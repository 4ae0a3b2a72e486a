#include "platform/http_driver.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/http_pool.h"

namespace qm::plat {
namespace {

using std::chrono::milliseconds;

// The longest wait on the multi handle while transfers run: phase limits
// on a clock of a test's own are looked at again at least this often.
constexpr milliseconds kLongestPoll{1000};
// The wait while nothing runs; a command wakes the driver at once.
constexpr milliseconds kIdlePoll{60'000};
constexpr size_t kMaxIdleEasyHandles = 64;

}  // namespace

struct HttpDriver::Transfer : RelayControl {
  Transfer(HttpDriver& d, uint64_t id, Exchange& ex, CURL* easy, Relay& relay)
      : driver(d), id(id), exchange(ex), easy(easy), relay(relay) {}
  void Resume() override { driver.Post({Kind::kResume, id, nullptr}); }
  void EndEarly() override { driver.Post({Kind::kEnd, id, nullptr}); }

  HttpDriver& driver;
  const uint64_t id;
  Exchange& exchange;
  CURL* const easy;
  Relay& relay;
};

Expected<std::unique_ptr<HttpDriver>> HttpDriver::Start(long max_connections) {
  CURLM* multi = curl_multi_init();
  if (!multi) return Fail(NewError("cannot create a transfer"));
  std::unique_ptr<HttpDriver> d(new HttpDriver(multi, max_connections));
  Expected<Thread> t = StartThread([raw = d.get()] { raw->Loop(); });
  if (!t) return Fail(t.error());
  d->thread_ = std::move(*t);
  return d;
}

HttpDriver::HttpDriver(CURLM* multi, long max_connections)
    : max_connections_(max_connections), multi_(multi) {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connections_);
}

HttpDriver::~HttpDriver() {
  if (thread_.joinable()) {
    Post({Kind::kStop, 0, nullptr});
    thread_.join();
  }
  for (CURL* e : idle_easy_) curl_easy_cleanup(e);
  curl_multi_cleanup(multi_);
}

CURL* HttpDriver::TakeEasy() {
  {
    std::lock_guard lock(mu_);
    if (!idle_easy_.empty()) {
      CURL* e = idle_easy_.back();
      idle_easy_.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void HttpDriver::GiveEasy(CURL* easy) {
  curl_easy_reset(easy);
  {
    std::lock_guard lock(mu_);
    if (idle_easy_.size() < kMaxIdleEasyHandles) {
      idle_easy_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

void HttpDriver::Post(Command c) {
  std::lock_guard lock(mu_);
  commands_.push_back(c);
  curl_multi_wakeup(multi_);
}

Expected<int> HttpDriver::Run(const Context& ctx, Exchange& exchange, CURL* easy, Relay& relay,
                              HttpResponseSink& sink) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  Transfer t(*this, id, exchange, easy, relay);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&t));
  // Waits for a connection being set up to the same server rather than
  // opening another: over HTTP/2 it will carry this transfer too. (Only
  // TLS offers HTTP/2; TLS tells the protocol at the handshake, plain HTTP
  // only with the first answer, which a slow server would make everyone
  // wait for.)
  if (StartsWithNoCase(exchange.url(), "https://")) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  Post({Kind::kAdd, id, &t});
  return relay.Deliver(ctx, sink, t);
}

void HttpDriver::Loop() {
  std::vector<Command> commands;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      commands.swap(commands_);
    }
    const bool go_on = Apply(commands);
    commands.clear();
    if (!go_on) return;
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      while (!active_.empty()) {
        Transfer* t = active_.back();
        Abandon(t, std::make_shared<NetworkError>(t->exchange.url(), CURLE_FAILED_INIT,
                                                  curl_multi_strerror(mc)));
      }
    }
    FinishDone();
    WatchAll();
    curl_multi_poll(multi_, nullptr, 0, WaitMs(), nullptr);
  }
}

bool HttpDriver::Apply(const std::vector<Command>& commands) {
  bool stop = false;
  for (const Command& c : commands) {
    if (c.kind == Kind::kStop) {
      stop = true;
      continue;
    }
    if (c.kind == Kind::kAdd) {
      Add(c.added);
      continue;
    }
    Transfer* t = Find(c.id);  // none once the transfer is finished
    if (!t) continue;
    if (c.kind == Kind::kResume) {
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    } else {
      Finish(t, std::nullopt);
    }
  }
  return !(stop && active_.empty());
}

void HttpDriver::Add(Transfer* t) {
  if (active_.empty()) DropIdleConnections();
  t->exchange.Begin();
  if (CURLMcode mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK) {
    t->relay.Finish(plat::Fail(std::make_shared<NetworkError>(t->exchange.url(), CURLE_FAILED_INIT,
                                                              curl_multi_strerror(mc))));
    return;
  }
  active_.push_back(t);
  used_ = true;
}

HttpDriver::Transfer* HttpDriver::Find(uint64_t id) const {
  auto it =
      std::find_if(active_.begin(), active_.end(), [id](const Transfer* t) { return t->id == id; });
  return it == active_.end() ? nullptr : *it;
}

void HttpDriver::FinishDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    // The message's fields are not to be read once its handle is removed.
    const CURLcode result = msg->data.result;
    Finish(static_cast<Transfer*>(t), result);
  }
}

void HttpDriver::WatchAll() {
  for (size_t i = 0; i < active_.size();) {
    Transfer* t = active_[i];
    if (t->exchange.Watch()) {
      ++i;
    } else {
      Finish(t, std::nullopt);  // takes it out of active_
    }
  }
}

int HttpDriver::WaitMs() const {
  if (active_.empty()) return static_cast<int>(kIdlePoll.count());
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLongestPoll);
  for (const Transfer* t : active_) {
    wait = std::min(wait, t->exchange.Deadline() - t->exchange.clock().Now());
  }
  wait = std::max(wait, std::chrono::steady_clock::duration{});
  return static_cast<int>(std::chrono::ceil<milliseconds>(wait).count());
}

void HttpDriver::Finish(Transfer* t, std::optional<CURLcode> result) {
  Detach(t);
  t->relay.Finish(t->exchange.Outcome(result, nullptr));
}

void HttpDriver::Abandon(Transfer* t, Error err) {
  Detach(t);
  t->relay.Finish(plat::Fail(std::move(err)));
}

void HttpDriver::Detach(Transfer* t) {
  curl_off_t bytes = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes) == CURLE_OK) {
    body_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  curl_multi_remove_handle(multi_, t->easy);
  active_.erase(std::find(active_.begin(), active_.end(), t));
  if (active_.empty()) idle_since_ = CurrentClock().Now();
}

void HttpDriver::DropIdleConnections() {
  if (!used_ || CurrentClock().Now() - idle_since_ < kIdleConnectionLife) return;
  CURLM* fresh = curl_multi_init();
  if (!fresh) return;  // the old connections serve on
  curl_multi_setopt(fresh, CURLMOPT_MAXCONNECTS, max_connections_);
  CURLM* old = nullptr;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(multi_, fresh);
  }
  curl_multi_cleanup(old);
  used_ = false;
}

}  // namespace qm::plat
