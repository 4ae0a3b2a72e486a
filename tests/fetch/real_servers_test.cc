// Loading a manifest from nginx over HTTPS, directly and through tinyproxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/fetch/fetch.h"
#include "tests/fetch/signed_manifest.h"
#include "tests/support/nginx.h"
#include "tests/support/served_dir.h"
#include "tests/support/tinyproxy.h"

namespace qm::fetch {
namespace {

using test::Nginx;
using test::ServedDir;
using test::Tinyproxy;

class HttpsLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nginx_.Available()) GTEST_SKIP() << nginx_.SkipReason();
    for (const char* n :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(n);
    }
    auto m = Signer::Manifest("7.1");
    m.Mirrors = {"objects-base", "https://cdn.example/qm"};
    served_.Write("/qm2/manifest.json", signer_.Envelope(m));
    ASSERT_TRUE(nginx_.Start(served_.path(), {.tls = true, .gzip = true})) << nginx_.error();
  }
  void TearDown() override { unsetenv("HTTPS_PROXY"); }

  plat::Expected<Loaded> Load() {
    return LoadManifest(plat::Context::Background(), client_, {nginx_.URL("/qm2/manifest.json")},
                        signer_.keys(), false, "1.0.0");
  }

  ServedDir served_;
  Nginx nginx_;
  Signer signer_;
  Client client_{plat::HttpClientSettings{.ca_file_for_tests = nginx_.ca_file().string()}};
};

TEST_F(HttpsLoadTest, LoadsOverHttp2WithTheTestCA) {
  auto got = Load();
  ASSERT_TRUE(got) << plat::MessageOf(got.error());
  EXPECT_EQ(got->M.Version, "7.1");
  EXPECT_EQ(got->Mirrors, (std::vector<std::string>{nginx_.URL("/qm2/objects-base/"),
                                                    "https://cdn.example/qm/"}));
  ASSERT_TRUE(nginx_.WaitForAccess(1));
  auto log = nginx_.AccessFor("/qm2/manifest.json");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].protocol, "HTTP/2.0");
  EXPECT_EQ(log[0].status, 200);
}

TEST_F(HttpsLoadTest, HonoursHttpsProxy) {
  Tinyproxy proxy;
  if (!proxy.Available()) GTEST_SKIP() << proxy.SkipReason();
  ASSERT_TRUE(proxy.Start({nginx_.port()})) << proxy.error();
  setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
  auto got = Load();
  ASSERT_TRUE(got) << plat::MessageOf(got.error());
  EXPECT_EQ(proxy.Saw("CONNECT 127.0.0.1:" + std::to_string(nginx_.port())), 1) << proxy.Log();

  // A proxy that is not there is a network failure of that address.
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(test::PickFreePort())).c_str(), 1);
  auto failed = Load();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(plat::As<plat::NetworkError>(failed.error())) << plat::MessageOf(failed.error());
}

}  // namespace
}  // namespace qm::fetch
