// get: the bounded GET, against the fault server.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/fetch/fetch.h"
#include "tests/support/cancel_stages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_server.h"
#include "tests/support/served_dir.h"
#include "tests/support/silent_listener.h"

namespace qm::fetch {
namespace {

using std::chrono::milliseconds;
using test::CancelStage;
using test::CancelStageServers;
using test::Fault;
using test::FaultServer;
using test::ServedDir;
using test::SilentListener;

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 43);
  return s;
}

class GetTest : public ::testing::Test {
 protected:
  GetTest() : server_(dir_.path()) { server_.AddFile("/m.json", Bytes(1000)); }

  plat::Expected<std::string> Get(const std::string& path, int64_t max = 1 << 20) {
    return get(plat::Context::Background(), *client_, server_.URL(path), max);
  }

  ServedDir dir_;
  FaultServer server_;
  std::shared_ptr<Client> client_ = NewClient();
};

TEST_F(GetTest, SendsExactlyItsTwoHeaders) {
  auto got = Get("/m.json");
  ASSERT_TRUE(got) << plat::MessageOf(got.error());
  EXPECT_EQ(*got, Bytes(1000));
  auto reqs = server_.RequestsFor("/m.json");
  ASSERT_EQ(reqs.size(), 1u);
  std::multimap<std::string, std::string> sent(reqs[0].headers.begin(), reqs[0].headers.end());
  // Host and Accept-Encoding come from the transport, the other two from get.
  EXPECT_EQ(sent, (std::multimap<std::string, std::string>{
                      {"Accept-Encoding", "gzip"},
                      {"Cache-Control", "no-cache"},
                      {"Host", "127.0.0.1:" + std::to_string(server_.port())},
                      {"User-Agent", "QuillmereInstalador/1.0"},
                  }));
}

TEST_F(GetTest, DecodesAGzippedBody) {
  const std::string json = "{\"body\": \"" + Bytes(50'000) + "\"}";
  // httplib compresses JSON for a client that accepts gzip.
  server_.Script("/m.json", {Fault::Handle([&](const httplib::Request&, httplib::Response& res) {
                   res.set_content(json, "application/json");
                 })});
  auto got = Get("/m.json");
  ASSERT_TRUE(got) << plat::MessageOf(got.error());
  EXPECT_EQ(*got, json);
}

TEST_F(GetTest, EveryStatusButTwoHundredIsAnHTTPError) {
  struct Case {
    Fault fault;
    int64_t status;
  };
  // A redirect with a blank Location and no body is not followed.
  const Fault blank_redirect = Fault::Handle([](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "");
  });
  std::vector<Case> cases = {
      {Fault::Status(404), 404}, {Fault::Status(500), 500},           {Fault::Status(503), 503},
      {Fault::Status(304), 304}, {Fault::PartialWithoutRange(), 206}, {blank_redirect, 302},
  };
  for (auto& c : cases) {
    server_.Script("/m.json", {c.fault});
    auto got = Get("/m.json");
    ASSERT_FALSE(got) << c.status;
    auto http = plat::As<HTTPError>(got.error());
    ASSERT_TRUE(http) << plat::MessageOf(got.error());
    EXPECT_EQ(http->Status, c.status);
    EXPECT_EQ(http->URL, server_.URL("/m.json"));
    EXPECT_EQ(got.error()->Message(),
              server_.URL("/m.json") + ": HTTP " + std::to_string(c.status));
  }
}

TEST_F(GetTest, HTTPErrorNamesTheAddressAsRequested) {
  server_.Always("/first", Fault::Redirect("/second"));
  auto got = Get("/first");
  ASSERT_FALSE(got);
  auto http = plat::As<HTTPError>(got.error());
  ASSERT_TRUE(http) << plat::MessageOf(got.error());
  EXPECT_EQ(http->Status, 404);
  EXPECT_EQ(http->URL, server_.URL("/first"));
  EXPECT_EQ(server_.Count("/second"), 1);
}

TEST_F(GetTest, SizeBound) {
  server_.AddFile("/empty", "");
  auto empty = Get("/empty", 10);
  ASSERT_TRUE(empty) << plat::MessageOf(empty.error());
  EXPECT_EQ(*empty, "");

  auto exact = Get("/m.json", 1000);
  ASSERT_TRUE(exact) << plat::MessageOf(exact.error());
  EXPECT_EQ(exact->size(), 1000u);

  auto over = Get("/m.json", 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error()->Message(), server_.URL("/m.json") + ": resposta grande demais");

  // A huge body is not read through: the exchange ends after max + 1 bytes.
  server_.AddFile("/huge", Bytes(30'000'000));
  auto huge = Get("/huge", 100'000);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error()->Message(), server_.URL("/huge") + ": resposta grande demais");
  EXPECT_LT(server_.BodyBytesSent("/huge"), 20'000'000);
}

TEST_F(GetTest, ClientErrorsComeBackUnchanged) {
  auto bad = get(plat::Context::Background(), *client_, "http://[::1/x", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Message(), "parse \"http://[::1/x\": invalid URI");

  server_.Script("/m.json", {Fault::CloseAfter(10)});
  auto cut = Get("/m.json");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(plat::As<plat::NetworkError>(cut.error())) << plat::MessageOf(cut.error());

  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  ctx->Cancel();
  auto cancelled = get(ctx, *client_, server_.URL("/m.json"), 10'000);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), plat::ErrCanceled);
}

// Cancelling the caller's context ends get at every stage, long before any
// limit of the client's own (15 s at the nearest, three times the 5 s
// allowed), with the cancellation error itself. The servers hold every
// stage until the end, so nothing but the cancel can end get.
TEST(GetCancel, EndsPromptlyAtEveryStage) {
  CancelStageServers servers("/m.json", Bytes(500'000), 100'000);
  ASSERT_TRUE(servers.ConnectsHang());
  auto client = NewClient();

  for (CancelStage stage : test::kCancelStages) {
    SCOPED_TRACE(test::StageName(stage));
    auto ctx = plat::Context::WithCancel(plat::Context::Background());
    const std::string url = servers.URL(stage);
    auto result = std::async(std::launch::async, [&] { return get(ctx, *client, url, 1 << 20); });
    ASSERT_TRUE(servers.WaitHeld(stage));
    ASSERT_EQ(result.wait_for(milliseconds(0)), std::future_status::timeout);
    ctx->Cancel();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = result.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), plat::ErrCanceled);
    servers.Release();
  }
}

// The exchange's 60 s deadline runs on the engine's clock: a request held
// while awaiting headers or in its body ends exactly when that much test
// time has passed, with the deadline's error.
TEST(GetDeadline, EndsAHeldRequestAfterSixtySecondsOfClockTime) {
  auto client = NewClient();
  for (CancelStage stage : {CancelStage::kAwaitingHeaders, CancelStage::kReadingBody}) {
    SCOPED_TRACE(test::StageName(stage));
    CancelStageServers servers("/m.json", Bytes(500'000), 100'000);  // fresh hold counts
    test::ScopedFakeClock clock;
    const std::string url = servers.URL(stage);
    auto result = std::async(std::launch::async, [&] {
      return get(plat::Context::Background(), *client, url, 1 << 20);
    });
    ASSERT_TRUE(clock->WaitForArmedTimers(1));
    ASSERT_TRUE(servers.WaitHeld(stage));
    clock->Advance(std::chrono::seconds(60) - milliseconds(1));
    ASSERT_EQ(result.wait_for(milliseconds(200)), std::future_status::timeout)
        << "ended before its deadline";
    clock->Advance(milliseconds(1));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = result.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(plat::Is(got.error(), plat::ErrDeadlineExceeded)) << plat::MessageOf(got.error());
  }
}

}  // namespace
}  // namespace qm::fetch
