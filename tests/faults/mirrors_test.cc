// Mirrors that fail while the command runs: one killed mid-run, every
// address gone, a storm of busy answers, wrong bytes, redirects out of
// http(s), and a proxy whose connections break.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/e2e/drop_proxy.h"
#include "tests/support/e2e/fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/tinyproxy.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

class Mirrors : public EndToEnd {
 protected:
  test::FaultServer& a() { return *servers_[0]; }
  test::FaultServer& b() { return *servers_[1]; }

  // Every object request of a complete install into an empty folder.
  std::multiset<std::string> AllObjects() const {
    std::multiset<std::string> all;
    for (const Piece& p : game_.Pieces()) all.insert(p.url_path);
    return all;
  }
  std::multiset<std::string> Only(std::initializer_list<const Piece*> pieces) const {
    std::multiset<std::string> out;
    for (const Piece* p : pieces) out.insert(p->url_path);
    return out;
  }
  // The patcher state's reset fetches it from the first mirror first,
  // without the ranking of the download.
  const Piece& State() const { return game_.PieceOf("patcher/brask.state", 0); }
  static std::multiset<std::string> Without(std::multiset<std::string> all,
                                            std::initializer_list<const Piece*> pieces) {
    for (const Piece* p : pieces) all.erase(all.find(p->url_path));
    return all;
  }
};

TEST_F(Mirrors, OneKilledMidRunTheOtherTakesOver) {
  ServeOn(2);
  const Piece& held = game_.PieceOf("data/big.pak", 2);
  a().Always(held.url_path, Fault::StallAfter(20000));
  Cli run(Args({"-parallel", "1"}));
  ASSERT_TRUE(a().WaitStalled(1, 60s));
  a().Stop();
  CliResult r = run.Wait();

  ExpectComplete(r);
  EXPECT_THAT(r.err, HasSubstr("  retomando data/big.pak em "));
  EXPECT_THAT(r.err, HasSubstr("  falha em data/big.pak (" + a().URL("/") + ", tentativa 1): "));
  // The first mirror served the first two pieces (largest first, one
  // worker); the second everything from the broken piece on.
  EXPECT_EQ(ObjectRequests(0),
            Only({&game_.PieceOf("data/big.pak", 0), &game_.PieceOf("data/big.pak", 1), &held}));
  EXPECT_EQ(ObjectRequests(1), Without(AllObjects(), {&game_.PieceOf("data/big.pak", 0),
                                                      &game_.PieceOf("data/big.pak", 1)}));
}

TEST_F(Mirrors, EveryManifestAddressGone) {
  ServeOn(1);
  const std::string gone = "http://127.0.0.1:" + std::to_string(test::PickFreePort());
  const std::string also_gone = "http://127.0.0.1:" + std::to_string(test::PickFreePort());
  CliResult r =
      RunCli(game_.Args(gone + "/qm2/manifest.json," + also_gone + "/manifest.json", dir_));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Sem conexão com o servidor de download", &line));
  EXPECT_THAT(line.text, HasSubstr(also_gone));  // the last address tried
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Mirrors, BusyStormOnOneIsRiddenOutOnTheOther) {
  ServeOn(2);
  // The first mirror answers every request busy, 503 and 429 by turns,
  // the manifest too. With two mirrors a busy answer moves the object to
  // the other one at once; only every second busy answer for the same
  // object would pause, and the second mirror never is busy.
  auto turn = std::make_shared<std::atomic<int>>(0);
  Fault busy = Fault::Handle([turn](const httplib::Request&, httplib::Response& res) {
    res.status = (turn->fetch_add(1) % 2 == 0) ? 503 : 429;
    res.set_content("ocupado\n", "text/plain");
  });
  a().Always("/*", busy);
  CliResult r =
      RunCli(game_.Args(a().URL("/manifest.json") + "," + b().URL("/manifest.json"), dir_));

  ExpectComplete(r);
  EXPECT_THAT(r.err, Not(HasSubstr("falha em")));  // no attempt was used up
  const std::multiset<std::string> on_a = ObjectRequests(0);
  EXPECT_EQ(on_a.count(State().url_path), 1u);
  EXPECT_GE(on_a.size(), 2u);
  EXPECT_LE(on_a.size(), 5u);  // a piece per worker at most (then a ranks last), and the state
  for (const test::RecordedRequest& req : a().Requests()) {
    EXPECT_TRUE(req.status == 503 || req.status == 429) << req.path << " " << req.status;
  }
  EXPECT_EQ(ObjectRequests(1), AllObjects());
}

TEST_F(Mirrors, WrongBytesFromOneAreFetchedAgainFromTheOther) {
  ServeOn(2);
  const Piece& bad = game_.PieceOf("data/big.pak", 1);
  a().Always(bad.url_path, Fault::WrongBytes());
  CliResult r = RunCli(Args({"-parallel", "1"}));

  ExpectComplete(r);
  EXPECT_THAT(r.err, HasSubstr("  falha em data/big.pak (" + a().URL("/") +
                               ", tentativa 1): conteúdo diferente do esperado\n"));
  EXPECT_EQ(ObjectRequests(0), Only({&game_.PieceOf("data/big.pak", 0), &bad, &State()}));
  EXPECT_EQ(ObjectRequests(1),
            Without(AllObjects(), {&game_.PieceOf("data/big.pak", 0), &State()}));
}

// A mirror that redirects a piece out of http(s), to where the right bytes
// are: the redirect is not followed, the piece comes from the other mirror.
class RedirectOut : public Mirrors, public ::testing::WithParamInterface<std::string> {};

TEST_P(RedirectOut, IsRefusedAndTheOtherMirrorServes) {
  ServeOn(2);
  const Piece& first = game_.PieceOf("data/big.pak", 0);
  const std::string on_disk = (mirror_.path() / first.url_path.substr(1)).string();
  ASSERT_EQ(ReadFileText(on_disk), first.bytes);
  const std::string target = GetParam() == "file"
                                 ? "file://" + on_disk
                                 : "ftp://127.0.0.1:" + std::to_string(b().port()) + first.url_path;
  a().Always(first.url_path, Fault::Redirect(target));
  CliResult r = RunCli(Args({"-parallel", "1"}));

  ExpectComplete(r);
  EXPECT_THAT(r.err, HasSubstr("  falha em data/big.pak (" + a().URL("/") +
                               ", tentativa 1): Get \"" + a().URL(first.url_path) +
                               "\": Protocol \"" + GetParam() + "\" not supported"));
  // Refused like a broken connection: resumed (and refused) four times.
  EXPECT_EQ(ObjectRequests(0), Only({&first, &first, &first, &first, &State()}));
  EXPECT_EQ(ObjectRequests(1), Without(AllObjects(), {&State()}));
}

INSTANTIATE_TEST_SUITE_P(To, RedirectOut, ::testing::Values("file", "ftp"));

TEST_F(Mirrors, ProxyThatDropsConnections) {
  test::Tinyproxy proxy;
  if (!proxy.Available()) GTEST_SKIP() << proxy.SkipReason();
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  ServeOn(1);
  // Through a relay that cuts the first three connections carrying more
  // than 20,000 bytes: each cut breaks a piece mid-transfer.
  DropProxy relay(proxy.port(), /*drops=*/3, /*after_bytes=*/20000);
  CliOptions opts;
  opts.env = {"HTTP_PROXY=" + relay.URL()};
  CliResult r = RunCli(Args({"-parallel", "2"}), opts);

  ExpectComplete(r);
  EXPECT_EQ(relay.Dropped(), 3);
  EXPECT_THAT(r.err, HasSubstr("  retomando "));
  EXPECT_GE(proxy.Saw("GET " + a().URL("/objects/")), 1);
  EXPECT_EQ(proxy.Saw("GET " + a().URL("/manifest.json")), 1);
  // Resumed pieces came in ranges; the folder is exact all the same.
  int ranged = 0;
  for (const test::RecordedRequest& req : a().Requests()) ranged += req.HasHeader("Range");
  EXPECT_GE(ranged, 1);
}

}  // namespace
}  // namespace qm::test
