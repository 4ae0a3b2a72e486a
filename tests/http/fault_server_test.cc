// The fault server's own behaviour, seen through a plain HTTP client.
#include "tests/support/fault_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/support/served_dir.h"

namespace qm::test {
namespace {

using std::chrono::milliseconds;

std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

class FaultServerTest : public ::testing::Test {
 protected:
  FaultServerTest() : server_(dir_.path()) {
    server_.AddFile("/obj/a", Digits(1000));
    server_.AddFile("/empty", "");
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(10, 0);
    return c;
  }

  // GET /obj/a, with a Range header of `range` unless it is empty.
  static httplib::Result GetObject(httplib::Client& client, const std::string& range) {
    httplib::Headers h;
    if (!range.empty()) h.emplace("Range", range);
    return client.Get("/obj/a", h);
  }

  ServedDir dir_;
  FaultServer server_;
};

TEST_F(FaultServerTest, ServesFilesAndRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::string whole = Digits(1000);
  const std::vector<Case> cases = {
      {"", 200, whole, ""},
      {"bytes=990-", 206, whole.substr(990), "bytes 990-999/1000"},
      {"bytes=5-9", 206, whole.substr(5, 5), "bytes 5-9/1000"},
      {"bytes=998-5000", 206, whole.substr(998), "bytes 998-999/1000"},
      {"bytes=1000-", 416, "416\n", "bytes */1000"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    auto res = GetObject(client, c.range);
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->body, c.body) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
  }
  auto empty = client.Get("/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");
  auto missing = client.Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto escape = client.Get("/../etc/passwd");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 404);
}

TEST_F(FaultServerTest, ScriptsPlayInOrderThenServeNormally) {
  server_.Script("/obj/a", {Fault::Status(503), Fault::Status(429), Fault::Status(404)});
  auto client = Client();
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(client.Get("/obj/a")->status);
  EXPECT_EQ(seen, (std::vector<int>{503, 429, 404, 200}));
  EXPECT_EQ(server_.Count("/obj/a"), 4);

  server_.Always("/obj/*", Fault::Status(500));
  EXPECT_EQ(client.Get("/obj/a")->status, 500);
  EXPECT_EQ(client.Get("/obj/b")->status, 500);
  server_.Script("/obj/a", {Fault::Status(502)});  // an exact key wins over a pattern
  EXPECT_EQ(client.Get("/obj/a")->status, 502);
  EXPECT_EQ(client.Get("/obj/a")->status, 500);
  server_.Clear("/obj/*");
  EXPECT_EQ(client.Get("/obj/a")->status, 200);
}

TEST_F(FaultServerTest, RecordsRequests) {
  auto client = Client();
  client.Get("/obj/a?x=1", {{"User-Agent", "t/1"}, {"Range", "bytes=10-"}});
  auto reqs = server_.RequestsFor("/obj/a");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/obj/a?x=1");
  EXPECT_EQ(reqs[0].Header("user-agent"), "t/1");
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=10-");
  EXPECT_FALSE(reqs[0].HasHeader("Cache-Control"));
  EXPECT_EQ(reqs[0].status, 206);
  EXPECT_EQ(reqs[0].body_bytes_sent, 990);
  EXPECT_EQ(server_.BodyBytesSent("/obj/a"), 990);
}

TEST_F(FaultServerTest, ContentFaults) {
  const std::string whole = Digits(1000);
  std::string wrong = whole;
  wrong[0] = static_cast<char>(~wrong[0]);
  struct Case {
    const char* name;
    Fault fault;
    std::string range;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"ignore range", Fault::IgnoreRange(), "bytes=10-", 200, whole},
      {"206 without range", Fault::PartialWithoutRange(), "", 206, whole},
      {"wrong bytes", Fault::WrongBytes(), "", 200, wrong},
      {"trickle", Fault::Trickle(300, milliseconds(5)), "bytes=100-", 206, whole.substr(100)},
      {"handler", Fault::Handle([](const httplib::Request&, httplib::Response& res) {
         res.status = 201;
         res.set_content("made", "text/plain");
       }),
       "", 201, "made"},
  };
  auto client = Client();
  for (auto& c : cases) {
    server_.Script("/obj/a", {c.fault});
    auto res = GetObject(client, c.range);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
  }
}

TEST_F(FaultServerTest, RedirectChain) {
  server_.Always("/r1", Fault::Redirect("/r2"));
  server_.Always("/r2", Fault::Redirect(server_.URL("/obj/a"), 301));
  auto client = Client();
  client.set_follow_location(true);
  auto res = client.Get("/r1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 1000u);
  EXPECT_EQ(server_.Count("/r1"), 1);
  EXPECT_EQ(server_.Count("/r2"), 1);
}

TEST_F(FaultServerTest, CloseAfterCutsTheBody) {
  server_.Script("/obj/a", {Fault::CloseAfter(100)});
  auto client = Client();
  auto res = client.Get("/obj/a");
  EXPECT_FALSE(res);  // declared 1000 bytes, 100 arrived
  EXPECT_EQ(server_.BodyBytesSent("/obj/a"), 100);
}

TEST_F(FaultServerTest, StallHoldsUntilReleasedThenSendsTheRest) {
  server_.Script("/obj/a", {Fault::StallAfter(400)});
  auto got = std::async(std::launch::async, [&] {
    auto client = Client();
    auto res = client.Get("/obj/a");
    return res ? res->body : std::string("error");
  });
  ASSERT_TRUE(server_.WaitStalled(1, milliseconds(5000)));
  EXPECT_EQ(server_.BodyBytesSent("/obj/a"), 400);
  server_.ReleaseStalls();
  EXPECT_EQ(got.get(), Digits(1000));
  EXPECT_EQ(server_.StalledNow(), 0);
}

TEST_F(FaultServerTest, StalledResponseEndsWhenTheClientLeaves) {
  server_.Script("/obj/a", {Fault::HoldHeaders()});
  {
    auto client = Client();
    client.set_read_timeout(0, 200'000);
    EXPECT_FALSE(client.Get("/obj/a"));
  }
  // The held response notices the closed connection and frees its thread.
  for (int i = 0; i < 500 && server_.StalledNow() > 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(server_.StalledNow(), 0);
}

// Stop must not wait for stalled responses or for idle keep-alive
// connections (which the server would otherwise keep for 30 s).
TEST(FaultServerStop, EndsStalledAndIdleConnections) {
  ServedDir dir;
  auto server = std::make_unique<FaultServer>(dir.path());
  server->AddFile("/f", Digits(100));
  server->Always("/stall", Fault::HoldHeaders());
  server->Script("/f", {Fault::StallAfter(10)});

  httplib::Client idle("127.0.0.1", server->port());
  idle.set_keep_alive(true);
  server->Clear("/f");
  ASSERT_TRUE(idle.Get("/f"));  // leaves an idle keep-alive connection

  std::vector<std::future<bool>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::async(std::launch::async, [port = server->port()] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      return static_cast<bool>(c.Get("/stall"));
    }));
  }
  ASSERT_TRUE(server->WaitStalled(3, milliseconds(5000)));
  auto start = std::chrono::steady_clock::now();
  server->Stop();
  auto took = std::chrono::steady_clock::now() - start;
  for (auto& f : stalled) EXPECT_FALSE(f.get());
  EXPECT_LT(took, std::chrono::seconds(10));  // a hang, not a speed, check
  EXPECT_GE(server->Connections(), 4);
}

}  // namespace
}  // namespace qm::test
