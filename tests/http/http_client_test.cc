// HttpClient against real servers on 127.0.0.1.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/http.h"
#include "platform/out_of_memory.h"
#include "tests/support/cancel_stages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_server.h"
#include "tests/support/served_dir.h"
#include "tests/support/silent_listener.h"

namespace qm::plat {
namespace {

using std::chrono::milliseconds;
using test::CancelStage;
using test::CancelStageServers;
using test::Fault;
using test::FaultServer;
using test::ServedDir;
using test::SilentListener;
using ::testing::HasSubstr;

std::string Pattern(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 23));
  return s;
}

// Answers `status` with a body of `length` bytes sent `piece` at a time,
// each piece but the first after a pause of `pause`, and counts in `sent`
// the pieces it handed to the connection.
Fault SlowBody(int status, size_t length, std::string piece, milliseconds pause,
               std::shared_ptr<std::atomic<int>> sent) {
  return Fault::Handle([=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content_provider(length, "text/plain",
                             [=](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) std::this_thread::sleep_for(pause);
                               ++*sent;
                               return sink.write(piece.data(), piece.size());
                             });
  });
}

// Collects what the client hands over.
class CollectSink : public HttpResponseSink {
 public:
  bool OnStatus(int status) override {
    statuses.push_back(status);
    return !stop_at_status;
  }
  Expected<bool> OnBody(std::span<const std::byte> data) override {
    ++pieces;
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (fail_with) return Fail(fail_with);
    return stop_after < 0 || static_cast<int64_t>(body.size()) < stop_after;
  }
  Expected<bool> OnPause() override {
    paused_at.push_back(body.size());
    if (fail_on_pause) return Fail(fail_on_pause);
    return !stop_on_pause;
  }

  bool stop_at_status = false;
  int64_t stop_after = -1;
  Error fail_with;
  bool stop_on_pause = false;
  Error fail_on_pause;
  std::vector<size_t> paused_at;  // body bytes received at each pause
  std::vector<int> statuses;
  std::string body;
  int pieces = 0;
};

HttpRequest Get(std::string url, std::vector<HttpHeader> headers = {}) {
  return HttpRequest{std::move(url), std::move(headers), false};
}

// Every case runs twice: on the drivers of the caller's own thread, and
// on the shared driver (where HTTPS requests run), whose sink calls are
// handed over to the caller's thread.
HttpClientSettings OnDriver(bool shared, HttpClientSettings settings = {}) {
  settings.shared_driver_for_tests = shared;
  return settings;
}

std::string DriverName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Shared" : "OwnThread";
}

class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  HttpClientTest() : server_(dir_.path()) {
    server_.AddFile("/f", Pattern(100'000));
    server_.AddFile("/empty", "");
  }

  Expected<int> Do(const HttpRequest& r, CollectSink& sink, const ContextPtr& ctx = nullptr) {
    return client_.Do(ctx ? *ctx : *Context::Background(), r, sink);
  }

  ServedDir dir_;
  FaultServer server_;
  HttpClient client_{OnDriver(GetParam())};
};
INSTANTIATE_TEST_SUITE_P(Drivers, HttpClientTest, ::testing::Bool(), DriverName);

TEST_P(HttpClientTest, GetsABodyAndSendsOnlyTheCallersHeaders) {
  CollectSink sink;
  auto got =
      Do(Get(server_.URL("/f"), {{"User-Agent", "ua/1"}, {"Cache-Control", "no-cache"}}), sink);
  ASSERT_TRUE(got) << MessageOf(got.error());
  EXPECT_EQ(*got, 200);
  EXPECT_EQ(sink.statuses, std::vector<int>{200});
  EXPECT_EQ(sink.body, Pattern(100'000));

  auto reqs = server_.RequestsFor("/f");
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  for (auto& [name, value] : reqs[0].headers) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "User-Agent", "Cache-Control"));
  EXPECT_EQ(reqs[0].Header("User-Agent"), "ua/1");
  EXPECT_EQ(reqs[0].Header("Cache-Control"), "no-cache");
}

TEST_P(HttpClientTest, GzipOnlyWithoutRange) {
  const std::string json = "{\"k\": \"" + Pattern(5000) + "\"}";
  auto compressible = Fault::Handle([json](const httplib::Request&, httplib::Response& res) {
    res.set_content(json, "application/json");  // httplib compresses when asked
  });
  struct Case {
    const char* name;
    std::vector<HttpHeader> headers;
    bool accept_gzip;
    std::string expect_accept_encoding;
  };
  std::vector<Case> cases = {
      {"plain", {}, false, ""},
      {"gzip", {}, true, "gzip"},
      {"gzip with range", {{"Range", "bytes=0-"}}, true, ""},
  };
  for (auto& c : cases) {
    server_.ResetRecords();
    server_.Script("/j", {compressible});
    CollectSink sink;
    auto got = client_.Do(*Context::Background(),
                          HttpRequest{server_.URL("/j"), c.headers, c.accept_gzip}, sink);
    ASSERT_TRUE(got) << c.name << ": " << MessageOf(got.error());
    EXPECT_EQ(sink.body, json) << c.name;
    auto reqs = server_.RequestsFor("/j");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Accept-Encoding"), c.expect_accept_encoding) << c.name;
  }
}

TEST_P(HttpClientTest, StatusesAndRangesPassThrough) {
  server_.Script("/f", {Fault::Status(503)});
  CollectSink busy;
  EXPECT_EQ(Do(Get(server_.URL("/f")), busy).value_or(0), 503);

  CollectSink ranged;
  EXPECT_EQ(Do(Get(server_.URL("/f"), {{"Range", "bytes=99990-"}}), ranged).value_or(0), 206);
  EXPECT_EQ(ranged.body, Pattern(100'000).substr(99'990));

  CollectSink empty;
  EXPECT_EQ(Do(Get(server_.URL("/empty")), empty).value_or(0), 200);
  EXPECT_EQ(empty.statuses, std::vector<int>{200});
  EXPECT_EQ(empty.pieces, 0);
}

TEST_P(HttpClientTest, ReusesConnectionsAcrossRequestsAndThreads) {
  for (int i = 0; i < 3; ++i) {
    CollectSink sink;
    ASSERT_TRUE(Do(Get(server_.URL("/f")), sink));
  }
  std::thread([&] {
    CollectSink sink;
    EXPECT_TRUE(Do(Get(server_.URL("/f")), sink));
  }).join();
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(server_.Count("/f"), 4);
}

// An answer the caller declines at its status keeps its connection when
// its body is short: the body is dropped, not the connection. A declined
// short body that comes too slowly is cut after a second.
TEST_P(HttpClientTest, DeclinedShortAnswersKeepTheirConnection) {
  server_.Script("/f", {Fault::Status(503), Fault::Status(404)});
  for (int want : {503, 404}) {
    CollectSink declined;
    declined.stop_at_status = true;
    EXPECT_EQ(Do(Get(server_.URL("/f")), declined).value_or(0), want);
    EXPECT_TRUE(declined.body.empty());
  }
  CollectSink whole;
  ASSERT_EQ(Do(Get(server_.URL("/f")), whole).value_or(0), 200);
  EXPECT_EQ(whole.body, Pattern(100'000));
  EXPECT_EQ(server_.Connections(), 1);

  // A declined body that keeps coming is dropped for a second of the
  // client's clock at most, then cut: of its 10 pieces, which take 3 s of
  // real time, not all are sent while the test clock races on.
  auto pieces = std::make_shared<std::atomic<int>>(0);
  server_.Script("/slow", {SlowBody(503, 100, "0123456789", milliseconds(300), pieces)});
  test::FakeClock clock;
  HttpClientSettings settings = OnDriver(GetParam());
  settings.clock_for_tests = &clock;
  HttpClient drainer(settings);
  CollectSink slow;
  slow.stop_at_status = true;
  auto done = std::async(std::launch::async, [&] {
    return drainer.Do(*Context::Background(), Get(server_.URL("/slow")), slow);
  });
  while (done.wait_for(milliseconds(10)) != std::future_status::ready) {
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(done.get().value_or(0), 503);
  EXPECT_TRUE(slow.body.empty());
  EXPECT_LT(pieces->load(), 10) << "the declined body was not cut";
}

TEST_P(HttpClientTest, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        CollectSink sink;
        auto got = Do(Get(server_.URL("/f")), sink);
        if (got && *got == 200 && sink.body.size() == 100'000) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 60);
}

TEST_P(HttpClientTest, FollowsNineRedirectsAndFailsTheTenth) {
  for (int i = 1; i <= 9; ++i) {
    server_.Always("/r" + std::to_string(i), Fault::Redirect("/r" + std::to_string(i + 1)));
  }
  server_.Always("/r10", Fault::Redirect("/f"));
  // /r2 -> /r3 -> ... -> /r10 -> /f: 9 redirects; from /r1, 10.
  CollectSink nine;
  auto got =
      Do(Get(server_.URL("/r2"), {{"User-Agent", "ua/2"}, {"Cache-Control", "no-cache"}}), nine);
  ASSERT_TRUE(got) << MessageOf(got.error());
  EXPECT_EQ(*got, 200);
  EXPECT_EQ(nine.statuses, std::vector<int>{200});
  EXPECT_EQ(nine.body.size(), 100'000u);
  ASSERT_EQ(server_.RequestsFor("/f").size(), 1u);
  // The headers are resent to every address of the chain.
  const auto chain = server_.Requests();
  ASSERT_EQ(chain.size(), 10u);
  for (const auto& r : chain) {
    EXPECT_EQ(r.Header("User-Agent"), "ua/2") << r.path;
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << r.path;
  }

  CollectSink ten;
  auto failed = Do(Get(server_.URL("/r1")), ten);
  ASSERT_FALSE(failed);
  auto net = As<NetworkError>(failed.error());
  ASSERT_TRUE(net) << MessageOf(failed.error());
  EXPECT_EQ(net->curl_code(), CURLE_TOO_MANY_REDIRECTS);
  EXPECT_TRUE(ten.statuses.empty());
  EXPECT_EQ(MessageOf(failed.error()).rfind("Get \"" + server_.URL("/r1") + "\": ", 0), 0u);
}

// A redirect status that names nowhere to go is the response: its own
// status reaches the sink and the caller.
TEST_P(HttpClientTest, ARedirectWithoutATargetIsItsOwnAnswer) {
  struct Case {
    int status;
    const char* location;  // nullptr: no Location header at all
  };
  for (const Case& c : {Case{302, ""}, Case{301, "   "}, Case{307, nullptr}, Case{308, ""}}) {
    SCOPED_TRACE(c.status);
    server_.Script("/nowhere", {Fault::Handle([&](const httplib::Request&, httplib::Response& res) {
                     res.status = c.status;
                     if (c.location) res.set_header("Location", c.location);
                   })});
    CollectSink sink;
    auto got = Do(Get(server_.URL("/nowhere")), sink);
    ASSERT_TRUE(got) << MessageOf(got.error());
    EXPECT_EQ(*got, c.status);
    EXPECT_EQ(sink.statuses, std::vector<int>{c.status});
    EXPECT_TRUE(sink.body.empty());
  }
}

// Cookies are never kept: not across a redirect, not for a later request.
TEST_P(HttpClientTest, SendsNoCookies) {
  server_.Always("/set", Fault::Handle([](const httplib::Request&, httplib::Response& res) {
                   res.set_header("Set-Cookie", "session=abc; Path=/");
                   res.set_redirect("/f");
                 }));
  CollectSink first;
  ASSERT_EQ(Do(Get(server_.URL("/set")), first).value_or(0), 200);
  CollectSink later;
  ASSERT_EQ(Do(Get(server_.URL("/f")), later).value_or(0), 200);
  const auto seen = server_.RequestsFor("/f");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_FALSE(r.HasHeader("Cookie")) << r.Header("Cookie");
}

TEST_P(HttpClientTest, OnlyHttpAndHttps) {
  server_.Always("/to-file", Fault::Redirect("file:///etc/passwd"));
  for (std::string url : {server_.URL("/to-file"), std::string("file:///etc/passwd"),
                          std::string("ftp://127.0.0.1/x"), std::string("127.0.0.1:1/x")}) {
    CollectSink sink;
    auto got = Do(Get(url), sink);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(As<NetworkError>(got.error())) << url;
    EXPECT_TRUE(sink.body.empty()) << url;
  }
}

TEST_P(HttpClientTest, SinkDecidesWhenToStop) {
  ServedDir big_dir;
  FaultServer big(big_dir.path());
  big.AddFile("/big", Pattern(20'000'000));

  CollectSink at_status;
  at_status.stop_at_status = true;
  EXPECT_EQ(Do(Get(big.URL("/big")), at_status).value_or(0), 200);
  EXPECT_TRUE(at_status.body.empty());

  CollectSink early;
  early.stop_after = 1000;
  EXPECT_EQ(Do(Get(big.URL("/big")), early).value_or(0), 200);
  EXPECT_LT(early.body.size(), 1000u + 262'144u);
  // The transfer really ended: a client that read on would have taken all
  // 20,000,000 bytes; what the server wrote ahead into socket buffers stays
  // far below half of that.
  EXPECT_LT(big.BodyBytesSent("/big"), 10'000'000);

  const Error mine = NewError("mine");
  CollectSink failing;
  failing.fail_with = mine;
  auto got = Do(Get(big.URL("/big")), failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), mine);
  EXPECT_EQ(failing.pieces, 1);
}

// A sink whose allocation fails at the status or in the body.
class ThrowingSink : public HttpResponseSink {
 public:
  explicit ThrowingSink(bool at_status) : at_status_(at_status) {}
  bool OnStatus(int) override {
    if (at_status_) throw std::bad_alloc();
    return true;
  }
  Expected<bool> OnBody(std::span<const std::byte>) override { throw std::bad_alloc(); }
  Expected<bool> OnPause() override { throw std::bad_alloc(); }

 private:
  bool at_status_;
};

TEST_P(HttpClientTest, AFailedAllocationInTheSinkIsTheOutOfMemoryError) {
  for (bool at_status : {true, false}) {
    SCOPED_TRACE(at_status ? "at the status" : "in the body");
    ThrowingSink sink(at_status);
    auto got = client_.Do(*Context::Background(), Get(server_.URL("/f")), sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrOutOfMemory);
  }
  // The client is whole afterwards.
  CollectSink after;
  EXPECT_EQ(Do(Get(server_.URL("/f")), after).value_or(0), 200);
  EXPECT_EQ(after.body, Pattern(100'000));
}

TEST_P(HttpClientTest, SinkHearsOfAPauseInTheBody) {
  const Error mine = NewError("mine");
  struct Case {
    const char* name;
    bool stop;
    Error fail;
  };
  for (const Case& c : {Case{"sink stops", true, nullptr}, Case{"sink fails", false, mine}}) {
    SCOPED_TRACE(c.name);
    server_.Script("/f", {Fault::StallAfter(50'000)});
    CollectSink sink;
    sink.stop_on_pause = c.stop;
    sink.fail_on_pause = c.fail;
    // The deadline only keeps a client that never reports the pause from
    // hanging on the stalled body.
    auto got = Do(Get(server_.URL("/f")), sink,
                  Context::WithTimeout(Context::Background(), std::chrono::seconds(20)));
    if (c.fail) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), mine);
    } else {
      EXPECT_EQ(got.value_or(0), 200);
    }
    EXPECT_EQ(sink.paused_at, std::vector<size_t>{50'000}) << "once every byte before it arrived";
    server_.ReleaseStalls();
  }
}

TEST_P(HttpClientTest, NetworkFailuresAreNetworkErrors) {
  server_.Script("/f", {Fault::CloseAfter(5000)});
  CollectSink cut;
  auto got = Do(Get(server_.URL("/f")), cut);
  ASSERT_FALSE(got);
  auto net = As<NetworkError>(got.error());
  ASSERT_TRUE(net);
  EXPECT_EQ(net->curl_code(), CURLE_PARTIAL_FILE);
  EXPECT_THAT(net->Message(), HasSubstr("unexpected EOF"));
  EXPECT_EQ(cut.statuses, std::vector<int>{200});

  int closed_port;
  {
    ServedDir d;
    FaultServer gone(d.path());
    closed_port = gone.port();
  }
  CollectSink refused;
  auto no = Do(Get("http://127.0.0.1:" + std::to_string(closed_port) + "/f"), refused);
  ASSERT_FALSE(no);
  auto refused_err = As<NetworkError>(no.error());
  ASSERT_TRUE(refused_err);
  EXPECT_EQ(refused_err->curl_code(), CURLE_COULDNT_CONNECT);

  CollectSink bad;
  auto malformed = Do(Get("http://[::1/x"), bad);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(As<NetworkError>(malformed.error()));
}

// Runs `n` requests for `path` at once, all held by the server until every
// one of them has arrived, then lets them finish.
void HeldWave(HttpClient& client, FaultServer& server, const std::string& path, int n) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      CollectSink sink;
      if (client.Do(*Context::Background(), Get(server.URL(path)), sink).value_or(0) == 200) ++ok;
    });
  }
  EXPECT_TRUE(server.WaitStalled(n, std::chrono::seconds(20)));
  server.ReleaseStalls();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), n);
}

class HttpClientPool : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Drivers, HttpClientPool, ::testing::Bool(), DriverName);

// Every one of 64 download workers finds its connection again.
TEST_P(HttpClientPool, KeepsAConnectionForEachOfSixtyFourWorkers) {
  ServedDir dir;
  FaultServer server(dir.path());
  server.AddFile("/f", Pattern(1000));
  server.Always("/f", Fault::HoldHeaders());
  HttpClient client(OnDriver(GetParam()));
  HeldWave(client, server, "/f", 64);
  EXPECT_EQ(server.Connections(), 64);
  HeldWave(client, server, "/f", 64);
  EXPECT_EQ(server.Connections(), 64) << "the second wave reused them all";
}

// Beyond its limit the pool lets idle connections go, the oldest first.
TEST(HttpClientPool, KeepsNoMoreThanItsLimit) {
  ServedDir dir;
  FaultServer server(dir.path());
  server.AddFile("/f", Pattern(1000));
  server.Always("/f", Fault::HoldHeaders());
  HttpClientSettings settings;
  settings.idle_limit_for_tests = 2;
  HttpClient client(settings);
  HeldWave(client, server, "/f", 3);
  EXPECT_EQ(server.Connections(), 3);
  HeldWave(client, server, "/f", 3);
  EXPECT_EQ(server.Connections(), 4) << "two kept, one made anew";
}

// A connection left idle for 60 s (on the test clock) is not used again.
TEST_P(HttpClientPool, ClosesWhatWasIdleForAMinute) {
  test::ScopedFakeClock clock;
  ServedDir dir;
  FaultServer server(dir.path());
  server.AddFile("/f", Pattern(1000));
  HttpClient client(OnDriver(GetParam()));
  auto fetch = [&] {
    CollectSink sink;
    EXPECT_EQ(client.Do(*Context::Background(), Get(server.URL("/f")), sink).value_or(0), 200);
  };
  fetch();
  clock->Advance(std::chrono::seconds(59));
  fetch();
  EXPECT_EQ(server.Connections(), 1);
  clock->Advance(std::chrono::seconds(61));
  fetch();
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Count("/f"), 3);
}

// The phase limits run on the client's clock: on a test clock that moves
// only when told, a limit ends its phase at its own length, however slow
// the machine. Each case checks which limit ended the exchange, not how long
// it took.
class HttpClientTimeouts : public ::testing::TestWithParam<bool> {
 protected:
  // Starts `client.Do` on another thread.
  std::future<Expected<int>> Start(HttpClient& client, const std::string& url, CollectSink& sink) {
    return std::async(std::launch::async, [&client, url, &sink, ctx = ctx_] {
      return client.Do(*ctx, Get(url), sink);
    });
  }

  // Moves the test clock on by `step` every 10 ms of real time until `done`
  // is ready (a minute of real time at most, then the exchange is cancelled).
  Expected<int> PassTimeUntilDone(std::future<Expected<int>>& done, Duration step) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.wait_for(milliseconds(10)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "no limit ended the exchange";
        ctx_->Cancel();
        break;
      }
      clock_.Advance(step);
    }
    return done.get();
  }

  // The failure must be the client's own time-out with `text`.
  static void ExpectTimeout(const Expected<int>& got, const std::string& url,
                            const std::string& text) {
    ASSERT_FALSE(got) << url;
    auto net = As<NetworkError>(got.error());
    ASSERT_TRUE(net) << MessageOf(got.error());
    EXPECT_EQ(net->curl_code(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(net->Message(), "Get \"" + url + "\": " + text);
  }

  // Settings whose phase limits run on the test's clock.
  HttpClientSettings Timed() {
    HttpClientSettings settings = OnDriver(GetParam());
    settings.clock_for_tests = &clock_;
    return settings;
  }

  test::FakeClock clock_;
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
};

// Connecting and the TLS handshake: nothing the test can watch marks their
// start, so time passes in steps far shorter than the limits (the client
// notices its connection within 30 steps, 300 ms of real time or more).
TEST_P(HttpClientTimeouts, ConnectingAndTheHandshakeHaveTheirLimits) {
  SilentListener blackhole(SilentListener::Mode::kBlackhole);
  ASSERT_TRUE(blackhole.ConnectsHang());
  SilentListener silent(SilentListener::Mode::kSilent);
  HttpClient client(Timed());
  const struct {
    std::string url;
    std::string text;
  } cases[] = {
      {blackhole.URL("http", "/"), "connection timed out after 15000 ms"},
      {silent.URL("https", "/"), "TLS handshake timed out after 15000 ms"},
  };
  for (const auto& c : cases) {
    CollectSink sink;
    auto done = Start(client, c.url, sink);
    ExpectTimeout(PassTimeUntilDone(done, milliseconds(500)), c.url, c.text);
  }
}

// The headers have 30 s from the request: on a connection kept from an
// earlier exchange, and in the second hop of a redirect to the same server,
// which goes over the connection of the first hop.
TEST_P(HttpClientTimeouts, HeadersHaveThirtySecondsFromTheRequest) {
  ServedDir dir;
  FaultServer server(dir.path());
  server.AddFile("/f", Pattern(1000));
  server.Always("/held", Fault::HoldHeaders());
  server.Always("/to-held", Fault::Handle([](const httplib::Request&, httplib::Response& res) {
                  res.set_redirect("/held");
                }));
  HttpClient client(Timed());
  CollectSink first;
  ASSERT_TRUE(client.Do(*ctx_, Get(server.URL("/f")), first));  // a connection to keep

  for (const char* path : {"/held", "/to-held"}) {
    SCOPED_TRACE(path);
    CollectSink sink;
    const std::string url = server.URL(path);
    auto done = Start(client, url, sink);
    ASSERT_TRUE(server.WaitStalled(1, std::chrono::seconds(60)));
    clock_.Advance(std::chrono::seconds(29));
    EXPECT_EQ(done.wait_for(milliseconds(50)), std::future_status::timeout) << "cut before 30 s";
    ExpectTimeout(PassTimeUntilDone(done, std::chrono::seconds(1)), url,
                  "timeout awaiting response headers after 30000 ms");
    server.ReleaseStalls();
    ASSERT_TRUE(server.WaitNoneStalled(std::chrono::seconds(60)));
  }
}

// Each hop of a redirect chain has its own phase limits: hops that each
// answer within the header limit pass, though together they take longer.
// A redirect's own body is read without any phase limit, however slowly it
// comes. The server moves the test clock on as it answers.
TEST_P(HttpClientTimeouts, EachRedirectHopHasItsOwnLimits) {
  ServedDir dir;
  FaultServer server(dir.path());
  server.AddFile("/f", Pattern(1000));
  test::FakeClock& clock = clock_;
  auto answer_late = [&clock](std::string to) {
    return Fault::Handle([&clock, to](const httplib::Request&, httplib::Response& res) {
      clock.Advance(std::chrono::seconds(20));
      res.set_redirect(to);
    });
  };
  server.Always("/h1", answer_late("/h2"));
  server.Always("/h2", answer_late("/h3"));
  server.Always("/h3", answer_late("/f"));
  server.Always("/slow-body",
                Fault::Handle([&clock](const httplib::Request&, httplib::Response& res) {
                  res.status = 302;
                  res.set_header("Location", "/f");
                  res.set_content_provider(8, "text/plain",
                                           [&clock](size_t, size_t, httplib::DataSink& sink) {
                                             clock.Advance(std::chrono::seconds(20));
                                             return sink.write("x", 1);
                                           });
                }));

  HttpClient client(Timed());
  for (const char* path : {"/h1", "/slow-body"}) {
    SCOPED_TRACE(path);
    CollectSink sink;
    const auto start = clock.Elapsed();
    auto got = client.Do(*ctx_, Get(server.URL(path)), sink);
    ASSERT_TRUE(got) << MessageOf(got.error());
    EXPECT_EQ(*got, 200);
    EXPECT_EQ(sink.body, Pattern(1000));
    EXPECT_GE(clock.Elapsed() - start, std::chrono::seconds(60)) << "longer than one limit";
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, HttpClientTimeouts, ::testing::Bool(), DriverName);

class HttpClientCancel : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Drivers, HttpClientCancel, ::testing::Bool(), DriverName);

// Cancelling the context ends the exchange at every stage, long before any
// limit of the client's own (15 s at the nearest, three times the 5 s
// allowed), and Do returns the context's own error. The servers hold every
// stage until the end, so nothing but the cancel can end the exchange.
TEST_P(HttpClientCancel, EndsPromptlyAtEveryStage) {
  CancelStageServers servers("/f", Pattern(1'000'000), 300'000);
  ASSERT_TRUE(servers.ConnectsHang());
  HttpClient client(OnDriver(GetParam()));

  const Error cause = NewError("stopped by test");
  const struct {
    CancelStage stage;
    Error cause;  // null: plain Cancel()
  } cases[] = {
      {CancelStage::kConnecting, nullptr},
      {CancelStage::kAwaitingHeaders, cause},
      {CancelStage::kReadingBody, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::StageName(c.stage));
    auto ctx = Context::WithCancel(Context::Background());
    CollectSink sink;
    const std::string url = servers.URL(c.stage);
    auto result = std::async(std::launch::async, [&] { return client.Do(*ctx, Get(url), sink); });
    ASSERT_TRUE(servers.WaitHeld(c.stage));
    ASSERT_EQ(result.wait_for(milliseconds(0)), std::future_status::timeout);
    if (c.cause) {
      ctx->Cancel(c.cause);
    } else {
      ctx->Cancel();
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = result.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.cause ? c.cause : ErrCanceled);
    servers.Release();
  }
}

// The deadline runs on the clock seam: the test moves the clock past it
// once the sink holds every byte sent before the stall, however slow the
// machine.
TEST_P(HttpClientCancel, DeadlineEndsAStalledBody) {
  constexpr size_t kBeforeStall = 50'000;
  struct ArrivalSink : CollectSink {
    Expected<bool> OnBody(std::span<const std::byte> data) override {
      Expected<bool> more = CollectSink::OnBody(data);
      if (body.size() >= kBeforeStall && !told.exchange(true)) arrived.set_value();
      return more;
    }
    std::atomic<bool> told{false};
    std::promise<void> arrived;
  };
  ServedDir dir;
  FaultServer server(dir.path());
  server.AddFile("/f", Pattern(100'000));
  server.Always("/f", Fault::StallAfter(kBeforeStall));
  test::ScopedFakeClock clock;
  HttpClient client(OnDriver(GetParam()));
  auto ctx = Context::WithTimeout(Context::Background(), milliseconds(300));
  ArrivalSink sink;
  auto arrived = sink.arrived.get_future();
  auto done =
      std::async(std::launch::async, [&] { return client.Do(*ctx, Get(server.URL("/f")), sink); });
  const bool all_came = arrived.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  clock->Advance(milliseconds(300));  // also when not: the exchange must end
  auto got = done.get();
  EXPECT_TRUE(all_came) << "the bytes before the stall never all came";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrDeadlineExceeded);
  EXPECT_EQ(sink.body.size(), kBeforeStall);

  CollectSink late;
  auto again = client.Do(*ctx, Get(server.URL("/f")), late);  // already ended
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrDeadlineExceeded);
  EXPECT_TRUE(late.statuses.empty());
}

}  // namespace
}  // namespace qm::plat
