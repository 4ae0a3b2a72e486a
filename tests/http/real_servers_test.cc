// HttpClient against nginx (TLS, HTTP/2) and through tinyproxy.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/http.h"
#include "platform/thread.h"
#include "tests/support/fault_server.h"
#include "tests/support/folder_contents.h"
#include "tests/support/nginx.h"
#include "tests/support/served_dir.h"
#include "tests/support/tinyproxy.h"

namespace qm::plat {
namespace {

using test::FaultServer;
using test::Nginx;
using test::ReadFileText;
using test::ServedDir;
using test::Tinyproxy;

class StringSink : public HttpResponseSink {
 public:
  bool OnStatus(int s) override {
    status = s;
    return true;
  }
  Expected<bool> OnBody(std::span<const std::byte> data) override {
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
  }
  int status = 0;
  std::string body;
};

std::string Content(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + (i * 7) % 26));
  return s;
}

Expected<int> Fetch(HttpClient& client, const std::string& url, StringSink& sink,
                    std::vector<HttpHeader> headers = {}, bool gzip = false) {
  return client.Do(*Context::Background(), HttpRequest{url, std::move(headers), gzip}, sink);
}

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nginx_.Available()) GTEST_SKIP() << nginx_.SkipReason();
    served_.Write("/qm/file.bin", Content(300'000));
    served_.Write("/qm/m.json", "{\"x\": \"" + Content(20'000) + "\"}");
    ASSERT_TRUE(nginx_.Start(served_.path(), {.tls = true, .gzip = true})) << nginx_.error();
  }

  ServedDir served_;
  Nginx nginx_;
};

TEST_F(NginxTest, Http2OverTlsWithTheTestCA) {
  HttpClient client(HttpClientSettings{.ca_file_for_tests = nginx_.ca_file().string()});
  StringSink whole;
  auto got = Fetch(client, nginx_.URL("/qm/file.bin"), whole);
  ASSERT_TRUE(got) << MessageOf(got.error());
  EXPECT_EQ(*got, 200);
  EXPECT_EQ(whole.body, Content(300'000));

  StringSink part;
  ASSERT_EQ(
      Fetch(client, nginx_.URL("/qm/file.bin"), part, {{"Range", "bytes=299000-"}}).value_or(0),
      206);
  EXPECT_EQ(part.body, Content(300'000).substr(299'000));

  StringSink json;
  ASSERT_EQ(Fetch(client, nginx_.URL("/qm/m.json"), json, {}, true).value_or(0), 200);
  EXPECT_EQ(json.body, "{\"x\": \"" + Content(20'000) + "\"}");

  ASSERT_TRUE(nginx_.WaitForAccess(3));
  auto log = nginx_.AccessLog();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& a : log) EXPECT_EQ(a.protocol, "HTTP/2.0") << a.uri;
  EXPECT_EQ(log[0].body_bytes, 300'000);
  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(log[1].range, "bytes=299000-");
  EXPECT_EQ(log[1].body_bytes, 1000);
  EXPECT_LT(log[2].body_bytes, 20'000);  // it came compressed
  // One pooled connection served all three.
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(log[1].connection, log[2].connection);
}

// Over HTTP/2 the requests of several threads go over the one connection
// that the first request made (one TLS set-up for all), and a caller that
// takes its body slowly holds up no other: its transfer waits, the others
// go on, and its body arrives whole once it takes it again.
TEST_F(NginxTest, Http2RequestsOfManyThreadsShareOneConnection) {
  constexpr size_t kLarge = 4 << 20;  // several times what waits for a slow caller
  served_.Write("/qm/large.bin", Content(kLarge));
  HttpClient client(HttpClientSettings{.ca_file_for_tests = nginx_.ca_file().string()});
  StringSink first;
  ASSERT_EQ(Fetch(client, nginx_.URL("/qm/file.bin"), first).value_or(0), 200);

  class GatedSink : public StringSink {
   public:
    Expected<bool> OnBody(std::span<const std::byte> data) override {
      if (!told.exchange(true)) {
        arrived.set_value();
        opened.wait();
      }
      return StringSink::OnBody(data);
    }
    std::atomic<bool> told{false};
    std::promise<void> arrived;
    std::shared_future<void> opened;
  };
  std::promise<void> open;
  GatedSink slow;
  slow.opened = open.get_future().share();
  std::future<void> slow_arrived = slow.arrived.get_future();
  auto slow_done = std::async(std::launch::async,
                              [&] { return Fetch(client, nginx_.URL("/qm/large.bin"), slow); });
  ASSERT_EQ(slow_arrived.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  constexpr int kOthers = 4;
  std::vector<std::future<std::string>> others;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(std::async(std::launch::async, [&] {
      StringSink sink;
      auto got = Fetch(client, nginx_.URL("/qm/file.bin"), sink);
      return got && *got == 200 ? sink.body : MessageOf(got ? nullptr : got.error());
    }));
  }
  for (auto& other : others) {
    const bool in_time = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "a slow caller held up another request";
    if (!in_time) break;
    EXPECT_EQ(other.get(), Content(300'000));
  }
  open.set_value();
  auto slow_got = slow_done.get();
  ASSERT_TRUE(slow_got) << MessageOf(slow_got.error());
  EXPECT_EQ(slow.body, Content(kLarge));

  ASSERT_TRUE(nginx_.WaitForAccess(2 + kOthers));
  auto log = nginx_.AccessLog();
  ASSERT_EQ(log.size(), 2u + kOthers);
  for (const auto& a : log) {
    EXPECT_EQ(a.protocol, "HTTP/2.0") << a.uri;
    EXPECT_EQ(a.connection, log[0].connection) << a.uri;
  }
}

// Once the first driver has brought its share (here: any byte at all),
// HTTPS requests are dealt over more drivers, each with a connection of its
// own, so that one thread does not limit a large install; on a single core
// there is one driver only.
TEST_F(NginxTest, ALargeRunSpreadsOverMoreConnections) {
  HttpClient client(HttpClientSettings{.ca_file_for_tests = nginx_.ca_file().string(),
                                       .spread_after_bytes_for_tests = 1});
  StringSink first;
  ASSERT_EQ(Fetch(client, nginx_.URL("/qm/file.bin"), first).value_or(0), 200);
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i) {
    StringSink sink;
    ASSERT_EQ(Fetch(client, nginx_.URL("/qm/file.bin"), sink).value_or(0), 200);
    EXPECT_EQ(sink.body, Content(300'000));
  }
  ASSERT_TRUE(nginx_.WaitForAccess(1 + kRequests));
  std::set<int64_t> connections;
  for (const auto& a : nginx_.AccessLog()) connections.insert(a.connection);
  if (UsableCores() == 1) {
    EXPECT_EQ(connections.size(), 1u);
  } else {
    EXPECT_GE(connections.size(), 2u);
    EXPECT_LE(connections.size(), 4u);
  }
}

TEST_F(NginxTest, UntrustedCertificateFails) {
  HttpClient client;  // the system's trust only
  StringSink sink;
  auto got = Fetch(client, nginx_.URL("/qm/file.bin"), sink);
  ASSERT_FALSE(got);
  auto net = As<NetworkError>(got.error());
  ASSERT_TRUE(net) << MessageOf(got.error());
  EXPECT_EQ(net->curl_code(), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(sink.status, 0);
  EXPECT_TRUE(nginx_.AccessLog().empty());
}

// The client reads its CA bundle once: a connection opened after the
// bundle is gone (a second one, while the first is still busy; HTTP/1.1,
// where the two cannot share one) still verifies the server.
TEST(NginxTrust, TheBundleIsReadOncePerClient) {
  Nginx nginx;
  if (!nginx.Available()) GTEST_SKIP() << nginx.SkipReason();
  ServedDir served;
  served.Write("/slow.bin", Content(128 << 10));
  ASSERT_TRUE(nginx.Start(served.path(), {.tls = true, .http2 = false, .limit_rate = 256 << 10}))
      << nginx.error();
  ServedDir bundle_dir;
  const auto bundle = bundle_dir.Write("ca.pem", ReadFileText(nginx.ca_file()));
  HttpClient client(HttpClientSettings{.ca_file_for_tests = bundle.string()});

  class Signalling : public StringSink {
   public:
    bool OnStatus(int s) override {
      started.set_value();
      return StringSink::OnStatus(s);
    }
    std::promise<void> started;
  };
  Signalling first;
  std::future<void> first_started = first.started.get_future();
  std::future<Expected<int>> first_done =
      std::async(std::launch::async, [&] { return Fetch(client, nginx.URL("/slow.bin"), first); });
  ASSERT_EQ(first_started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::filesystem::remove(bundle);

  StringSink second;
  auto got = Fetch(client, nginx.URL("/slow.bin"), second);
  ASSERT_TRUE(got) << MessageOf(got.error());
  EXPECT_EQ(second.body, Content(128 << 10));
  auto first_got = first_done.get();
  ASSERT_TRUE(first_got) << MessageOf(first_got.error());
  ASSERT_TRUE(nginx.WaitForAccess(2));
  auto log = nginx.AccessLog();
  EXPECT_NE(log[0].connection, log[1].connection);  // two connections, two handshakes
}

// The proxy variables, set by the test and read by the client per request.
class ProxyTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
  void SetUp() override {
    if (!proxy_.Available()) GTEST_SKIP() << proxy_.SkipReason();
    if (!nginx_.Available()) GTEST_SKIP() << nginx_.SkipReason();
    for (const char* n : kNames) unsetenv(n);
    served_.Write("/f", Content(5000));
    ASSERT_TRUE(nginx_.Start(served_.path(), {.tls = true})) << nginx_.error();
    ASSERT_TRUE(proxy_.Start({nginx_.port()})) << proxy_.error();
  }
  void TearDown() override {
    for (const char* n : kNames) unsetenv(n);
  }

  ServedDir served_;
  FaultServer origin_{served_.path()};
  Nginx nginx_;
  Tinyproxy proxy_;
};

TEST_F(ProxyTest, HttpAndHttpsAddressesGoThroughTheirProxies) {
  HttpClient client(HttpClientSettings{.ca_file_for_tests = nginx_.ca_file().string()});
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::PickFreePort());
  // Lower case wins over upper case.
  setenv("http_proxy", proxy_.URL().c_str(), 1);
  setenv("HTTP_PROXY", dead.c_str(), 1);
  setenv("HTTPS_PROXY", proxy_.URL().c_str(), 1);

  StringSink plain;
  auto got = Fetch(client, origin_.URL("/f"), plain);
  ASSERT_TRUE(got) << MessageOf(got.error());
  EXPECT_EQ(plain.body, Content(5000));
  EXPECT_EQ(proxy_.Saw("GET " + origin_.URL("/f")), 1) << proxy_.Log();
  auto seen = origin_.RequestsFor("/f");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].Header("Via").find("tinyproxy"), std::string::npos);

  StringSink secure;
  got = Fetch(client, nginx_.URL("/f"), secure);
  ASSERT_TRUE(got) << MessageOf(got.error());
  EXPECT_EQ(secure.body, Content(5000));
  EXPECT_EQ(proxy_.Saw("CONNECT 127.0.0.1:" + std::to_string(nginx_.port())), 1) << proxy_.Log();
  ASSERT_TRUE(nginx_.WaitForAccess(1));
  EXPECT_EQ(nginx_.AccessLog().at(0).protocol, "HTTP/2.0");  // HTTP/2 inside the tunnel
}

TEST_F(ProxyTest, NoProxyAndEmptyValuesGoDirect) {
  HttpClient client(HttpClientSettings{.ca_file_for_tests = nginx_.ca_file().string()});
  setenv("HTTP_PROXY", proxy_.URL().c_str(), 1);
  setenv("HTTPS_PROXY", proxy_.URL().c_str(), 1);
  setenv("NO_PROXY", ("example.com, 127.0.0.1:" + std::to_string(origin_.port())).c_str(), 1);

  StringSink direct;
  auto got = Fetch(client, origin_.URL("/f"), direct);  // listed with its port
  ASSERT_TRUE(got) << MessageOf(got.error());
  StringSink proxied;
  got = Fetch(client, nginx_.URL("/f"), proxied);  // same host, other port
  ASSERT_TRUE(got) << MessageOf(got.error()) << "\n" << proxy_.Log();
  EXPECT_EQ(proxy_.Saw("GET "), 0);
  EXPECT_EQ(proxy_.Saw("CONNECT 127.0.0.1:" + std::to_string(nginx_.port())), 1);

  setenv("NO_PROXY", "*", 1);
  StringSink all_direct;
  ASSERT_TRUE(Fetch(client, nginx_.URL("/f"), all_direct));
  EXPECT_EQ(proxy_.Saw("CONNECT "), 1);

  unsetenv("NO_PROXY");
  setenv("HTTPS_PROXY", "", 1);  // empty: no proxy
  StringSink unset;
  ASSERT_TRUE(Fetch(client, nginx_.URL("/f"), unset));
  EXPECT_EQ(proxy_.Saw("CONNECT "), 1);

  // The proxy's count alone cannot tell a direct request from one sent
  // through the pooled tunnel: nginx's connection numbers can.
  ASSERT_TRUE(nginx_.WaitForAccess(3));
  const auto log = nginx_.AccessLog();
  ASSERT_EQ(log.size(), 3u);
  const int64_t tunnel = log[0].connection;
  EXPECT_NE(log[1].connection, tunnel) << "NO_PROXY=* went through the proxy";
  EXPECT_NE(log[2].connection, tunnel) << "an empty HTTPS_PROXY went through the proxy";
}

}  // namespace
}  // namespace qm::plat
