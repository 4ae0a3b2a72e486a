// LoadManifest and loadOne against the fault server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fetch/address_loop.h"
#include "core/fetch/fetch.h"
#include "core/fetch/load_one.h"
#include "platform/gofmt.h"
#include "tests/fetch/signed_manifest.h"
#include "tests/support/fault_server.h"
#include "tests/support/served_dir.h"

namespace qm::fetch {
namespace {

using test::Fault;
using test::FaultServer;
using test::ServedDir;

class LoadTest : public ::testing::Test {
 protected:
  LoadTest() : server_(dir_.path()) {}

  // Publishes `m` at `path`, signed with the accepted key.
  void Serve(const std::string& path, const manifest::Manifest& m) {
    server_.AddFile(path, signer_.Envelope(m));
  }
  plat::Expected<Loaded> Load(const std::vector<std::string>& paths,
                              const std::string& installer_version = "1.0.0",
                              const plat::ContextPtr& ctx = plat::Context::Background()) {
    std::vector<std::string> urls;
    for (const auto& p : paths) urls.push_back(p.starts_with("/") ? server_.URL(p) : p);
    return LoadManifest(ctx, *client_, urls, signer_.keys(), false, installer_version);
  }

  ServedDir dir_;
  FaultServer server_;
  std::shared_ptr<Client> client_ = NewClient();
  Signer signer_;
};

TEST_F(LoadTest, EmptyListMakesNoRequest) {
  auto got = Load({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()->Message(), "nenhum endereço de download configurado");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(LoadTest, FailsOverToTheNextAddress) {
  Serve("/b/manifest.json", Signer::Manifest("2.5"));
  auto got = Load({"/a/manifest.json", "/b/manifest.json", "/c/manifest.json"});
  ASSERT_TRUE(got) << plat::MessageOf(got.error());
  EXPECT_EQ(got->URL, server_.URL("/b/manifest.json"));
  EXPECT_EQ(got->M.Version, "2.5");
  EXPECT_EQ(server_.Count("/a/manifest.json"), 1);
  EXPECT_EQ(server_.Count("/c/manifest.json"), 0);
}

TEST_F(LoadTest, ABadSignatureMovesOnAndTheLastErrorIsReturned) {
  Signer stranger;
  server_.AddFile("/bad/manifest.json", stranger.Envelope(Signer::Manifest()));
  Serve("/good/manifest.json", Signer::Manifest("3"));

  auto good = Load({"/bad/manifest.json", "/good/manifest.json"});
  ASSERT_TRUE(good) << plat::MessageOf(good.error());
  EXPECT_EQ(good->M.Version, "3");

  auto both = Load({"/bad/manifest.json", "/missing.json"});
  ASSERT_FALSE(both);
  auto http = plat::As<HTTPError>(both.error());
  ASSERT_TRUE(http) << plat::MessageOf(both.error());
  EXPECT_EQ(http->URL, server_.URL("/missing.json"));

  auto only_bad = Load({"/bad/manifest.json"});
  ASSERT_FALSE(only_bad);
  EXPECT_EQ(only_bad.error(), manifest::ErrBadSignature);  // the sentinel itself
}

TEST_F(LoadTest, MinimumInstallerVersion) {
  auto demanding = Signer::Manifest();
  demanding.MinInstaller = "1.2";
  demanding.InstallerURL = "https://example.com/new-installer";
  Serve("/new.json", demanding);
  Serve("/ok.json", Signer::Manifest());

  auto old = Load({"/new.json", "/ok.json"}, "1.1.9");
  ASSERT_FALSE(old);
  auto too_old = std::dynamic_pointer_cast<const ErrInstallerTooOld>(old.error());
  ASSERT_TRUE(too_old) << plat::MessageOf(old.error());
  EXPECT_EQ(too_old->URL, "https://example.com/new-installer");
  EXPECT_EQ(old.error()->Message(), "instalador desatualizado");
  EXPECT_EQ(server_.Count("/ok.json"), 0);  // no further address

  for (std::string version : {"1.2", "1.2.0", "1.10", ""}) {
    auto got = Load({"/new.json"}, version);
    EXPECT_TRUE(got) << version << ": " << plat::MessageOf(got.error());
  }
  auto unversioned = Load({"/ok.json"}, "0.1");  // no MinInstaller: no check
  EXPECT_TRUE(unversioned);
}

TEST_F(LoadTest, ManifestRedirects) {
  // /d0/m.json -> /d1/m.json -> ... ; each link relative, climbing with "..".
  for (int i = 0; i < 5; ++i) {
    auto m = Signer::Manifest("v" + std::to_string(i));
    m.Redirect = "../d" + std::to_string(i + 1) + "/m.json";
    m.MinInstaller = "99";  // a redirecting manifest's other fields are not used
    m.Mirrors = {"ftp://ignored/"};
    Serve("/d" + std::to_string(i) + "/m.json", m);
  }
  auto end = Signer::Manifest("final");
  Serve("/d5/m.json", end);
  Serve("/d4/end.json", end);

  // Three redirects from /d2: d2 -> d3 -> d4 -> d5.
  auto three = Load({"/d2/m.json"});
  ASSERT_TRUE(three) << plat::MessageOf(three.error());
  EXPECT_EQ(three->M.Version, "final");
  EXPECT_EQ(three->URL, server_.URL("/d5/m.json"));
  EXPECT_EQ(three->Mirrors, std::vector<std::string>{server_.URL("/d5/")});

  // Four from /d1: the manifest at depth 3 (/d4) still redirects.
  auto four = Load({"/d1/m.json"});
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error()->Message(), "redirecionamentos demais na lista de arquivos");
  EXPECT_EQ(server_.Count("/d5/m.json"), 1);  // only from the first load
}

TEST_F(LoadTest, BadRedirectsFailThatAddress) {
  auto to_ftp = Signer::Manifest();
  to_ftp.Redirect = "ftp://example.com/m.json";
  Serve("/ftp.json", to_ftp);
  Signer stranger;
  auto unsigned_hop = Signer::Manifest();
  unsigned_hop.Redirect = "/ok.json";
  server_.AddFile("/forged.json", stranger.Envelope(unsigned_hop));
  Serve("/ok.json", Signer::Manifest());

  auto got = Load({"/ftp.json"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()->Message(), "endereço inválido: ftp://example.com/m.json");

  auto forged = Load({"/forged.json"});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), manifest::ErrBadSignature);
  EXPECT_EQ(server_.Count("/ok.json"), 0);
}

TEST_F(LoadTest, MirrorEntriesAreResolved) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> want;  // paths on the server, or full addresses
  };
  const std::string base = server_.URL("");
  std::vector<Case> cases = {
      {{}, {base + "/qm2/"}},
      {{"https://cdn.example/files"}, {"https://cdn.example/files/"}},
      {{"../mirror/a", "./", "ftp://x/", "HTTPS://CDN.example/Q/"},
       {base + "/mirror/a/", base + "/qm2/", "https://CDN.example/Q/"}},
      {{"objs", "objs"}, {base + "/qm2/objs/", base + "/qm2/objs/"}},
  };
  for (const auto& c : cases) {
    auto m = Signer::Manifest();
    m.Mirrors = c.entries;
    Serve("/qm2/manifest.json", m);
    auto got = Load({"/qm2/manifest.json"});
    ASSERT_TRUE(got) << plat::MessageOf(got.error());
    EXPECT_EQ(got->Mirrors, c.want);
  }
}

TEST_F(LoadTest, NoUsableMirrorFailsThatAddress) {
  auto m = Signer::Manifest();
  m.Mirrors = {"ftp://a/", "file:///b/"};
  Serve("/none.json", m);
  Serve("/ok.json", Signer::Manifest("ok"));
  auto alone = Load({"/none.json"});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error()->Message(), "lista de arquivos sem endereço de download");
  auto next = Load({"/none.json", "/ok.json"});
  ASSERT_TRUE(next) << plat::MessageOf(next.error());
  EXPECT_EQ(next->M.Version, "ok");
}

TEST_F(LoadTest, CancellationStopsAfterTheFailingAddress) {
  Serve("/ok.json", Signer::Manifest());
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  server_.Script("/held.json", {Fault::HoldHeaders()});
  std::thread canceller([&] {
    EXPECT_TRUE(server_.WaitStalled(1, std::chrono::seconds(60)));
    ctx->Cancel();
  });
  auto got = Load({"/held.json", "/ok.json"}, "1.0.0", ctx);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), plat::ErrCanceled);
  EXPECT_EQ(server_.Count("/held.json"), 1);
  EXPECT_EQ(server_.Count("/ok.json"), 0);
}

// After a failed address an ended context ends the walk, unless the
// address failed with the bad-signature sentinel itself.
TEST(AddressWalk, OnlyABadSignatureOutlastsTheCancellation) {
  auto live = plat::Context::WithCancel(plat::Context::Background());
  auto ended = plat::Context::WithCancel(plat::Context::Background());
  ended->Cancel();
  const plat::Error wrapped = plat::Errorf("ao abrir: %w", {manifest::ErrBadSignature});
  struct Case {
    const char* name;
    plat::Error err;
    const plat::ContextPtr& ctx;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"bad signature, ended", manifest::ErrBadSignature, ended, false},
      {"bad signature, live", manifest::ErrBadSignature, live, false},
      {"wrapped bad signature, ended", wrapped, ended, true},
      {"other error, ended", plat::NewError("x"), ended, true},
      {"the cancellation itself", plat::ErrCanceled, ended, true},
      {"other error, live", plat::NewError("x"), live, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cancellationEndsWalk(c.err, *c.ctx), c.ends) << c.name;
}

}  // namespace
}  // namespace qm::fetch
