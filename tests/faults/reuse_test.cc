// Connection reuse as the server sees it: the command installs a game of a
// few hundred objects from one nginx, and nginx's access log tells how many
// connections (and so TLS handshakes) the whole run made; a repair from a
// fault server goes on over the manifest's connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "tests/support/e2e/fixture.h"
#include "tests/support/folder_contents.h"
#include "tests/support/nginx.h"

namespace qm::test {
namespace {

constexpr int kWorkers = 16;  // above the 8 idle connections an older pool kept

// 300 one-piece files and a file of 20 pieces: 321 objects with the state.
test::MirrorSpec ManyObjects() {
  test::MirrorSpec layout;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/f%03d.bin", i);
    layout.files.push_back({name, test::Bytes(static_cast<size_t>(500 + i), 10 + i)});
  }
  layout.files.push_back({"data/big.pak", test::Bytes(20 * Game::kChunk - 7, 1)});
  layout.files.push_back({"patcher/brask.state", test::Bytes(300, 3)});
  layout.chunk_size = Game::kChunk;
  layout.brask_state = "patcher/brask.state";
  return layout;
}

struct Wire {
  const char* name;
  bool tls;
  bool http2;
  const char* protocol;  // as nginx logs it
};

class Reuse : public EndToEnd, public ::testing::WithParamInterface<Wire> {
 protected:
  void SetUp() override {
    if (!nginx_.Available()) GTEST_SKIP() << nginx_.SkipReason();
    if (GetParam().tls && !TrustStoreError().empty()) GTEST_SKIP() << TrustStoreError();
    game_ = Game(ManyObjects());
    ASSERT_TRUE(nginx_.Start(mirror_.path(), {.tls = GetParam().tls, .http2 = GetParam().http2}))
        << nginx_.error();
    Publish({nginx_.URL("/")});
  }

  test::Nginx nginx_;
};

TEST_P(Reuse, AnInstallOpensAboutOneConnectionPerWorker) {
  CliOptions opts;
  if (GetParam().tls) opts.trust_bundle = BundleWithTestCA();
  ExpectComplete(RunCli(
      game_.Args(nginx_.URL("/manifest.json"), dir_, {"-parallel", std::to_string(kWorkers)}),
      opts));

  const size_t requests = 1 + game_.Pieces().size();  // the manifest and every object
  ASSERT_GE(requests, 300u);
  ASSERT_TRUE(nginx_.WaitForAccess(requests));
  const std::vector<test::NginxAccess> log = nginx_.AccessLog();
  ASSERT_EQ(log.size(), requests);

  std::map<int64_t, int64_t> per_connection;  // connection -> requests it served
  for (const test::NginxAccess& e : log) {
    EXPECT_EQ(e.status, 200) << e.uri;
    EXPECT_EQ(e.protocol, GetParam().protocol) << e.uri;
    EXPECT_EQ(e.ssl_protocol.empty(), !GetParam().tls) << e.uri;
    ++per_connection[e.connection];
    EXPECT_EQ(e.connection_requests, per_connection[e.connection]) << e.uri;
  }
  // Over TLS each connection is one handshake, so this bounds those too.
  EXPECT_LE(per_connection.size(), static_cast<size_t>(kWorkers + 2));
}

// With parallel workers a repair still sends its first object over the
// manifest's connection: one worker finds it warm.
TEST_P(Reuse, ARepairSendsAnObjectOverTheManifestsConnection) {
  CliOptions opts;
  if (GetParam().tls) opts.trust_bundle = BundleWithTestCA();
  // Every file in place but the large one: twenty objects to fetch.
  for (const test::MirrorFile& f : game_.layout().files) {
    if (f.path != "data/big.pak") test::WriteFileText(dir_ / f.path, f.content);
  }
  ExpectComplete(RunCli(
      game_.Args(nginx_.URL("/manifest.json"), dir_, {"-parallel", std::to_string(kWorkers)}),
      opts));

  ASSERT_TRUE(nginx_.WaitForAccess(1 + 20 + 1));  // the manifest, the objects, the state
  const std::vector<test::NginxAccess> log = nginx_.AccessLog();
  ASSERT_EQ(log.size(), 22u);
  ASSERT_EQ(log[0].uri, "/manifest.json");
  size_t over_it = 0;
  for (size_t i = 1; i < log.size(); ++i) over_it += log[i].connection == log[0].connection;
  EXPECT_GE(over_it, 1u);
}

INSTANTIATE_TEST_SUITE_P(Wires, Reuse,
                         ::testing::Values(Wire{"http", false, false, "HTTP/1.1"},
                                           Wire{"https1", true, false, "HTTP/1.1"},
                                           Wire{"https2", true, true, "HTTP/2.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A repair after the manifest: the objects go over the connection that
// brought the manifest, so one worker makes one connection for the run.
class RepairReuse : public EndToEnd {};

TEST_F(RepairReuse, GoesOnOverTheManifestsConnection) {
  ServeOn(1);
  ExpectComplete(RunCli(Args()));
  std::filesystem::remove(dir_ / "data/mid.bin");  // three objects
  const int before = servers_[0]->Connections();
  servers_[0]->ResetRecords();

  ExpectComplete(RunCli(Args({"-parallel", "1"})));
  EXPECT_EQ(servers_[0]->Count("/manifest.json"), 1);
  EXPECT_EQ(ObjectRequests(0).size(), 4u);  // three pieces and the patcher state
  EXPECT_EQ(servers_[0]->Connections() - before, 1);
}

}  // namespace
}  // namespace qm::test
