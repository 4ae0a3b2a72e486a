// The nginx server block the repository gives makers for a mirror
// (scripts/nginx-mirror.conf, which scripts/demo uses too), served by a real
// nginx on 127.0.0.1: the cache headers, nothing but the manifest and the
// objects, and a real install through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/publish/publish.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/folder_contents.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/nginx.h"

namespace qm::publish {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFileText;
using test::WriteFileText;

using test_util::kChunk;

// Objects are named by their hash, so a client may keep one for a year (365 * 86400 seconds)
// without asking again; manifest.json changes under one name and gets no-cache instead.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

class MirrorServer : public test_util::PublishFolders {
 protected:
  // Publishes the same source twice, then starts nginx on the result. The order matters: the tests
  // need both releases on disk, and manifest_ must end up as that of 2.0, the live one.
  void SetUp() override {
    // A fatal failure only leaves the function it happens in; the wrapper makes this one return
    // too.
    ASSERT_NO_FATAL_FAILURE(PublishFolders::SetUp());
    if (!nginx_.Available()) GTEST_SKIP() << nginx_.SkipReason();
    // Five bytes over two chunks: cut at kChunk, the file needs three pieces, the last of 5 bytes.
    WriteFileText(src_ / "Game.app/Contents/MacOS/Game", Bytes(2 * kChunk + 5, 1));
    WriteFileText(src_ / "readme.txt", "olá\n");
    for (const char* version : {"1.0", "2.0"}) {
      Options o = PublishOptions();
      o.version = version;
      auto summary = Publish(plat::Context::Background(), o);
      ASSERT_TRUE(summary.has_value()) << summary.error()->Message();
      manifest_ = summary->manifest;
    }
    test::NginxOptions served;
    served.tls = false;
    served.server_block = QM_MIRROR_SERVER_BLOCK;
    ASSERT_TRUE(nginx_.Start(out_, served)) << nginx_.error();
  }

  // The result is false when no response came at all, so callers assert it before they read the
  // status. Needs nginx_ started, since the port comes from it.
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", nginx_.port());
    return client.Get(path, headers);
  }

  test::Nginx nginx_;
  manifest::Manifest manifest_;
};

TEST_F(MirrorServer, ServesTheManifestAndObjectsWithTheirCacheHeaders) {
  auto m = Get("/manifest.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(m->body, ReadFileText(out_ / "manifest.json"));
  // An unchanged manifest comes back as a 304, still not to be cached.
  auto again = Get("/manifest.json", {{"If-None-Match", m->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->get_header_value("Cache-Control"), "no-cache");

  for (const manifest::Object& obj : manifest_.Objects(0)) {
    auto o = Get("/" + manifest::ObjectPath(obj.Hash));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 200);
    EXPECT_EQ(o->get_header_value("Cache-Control"), kImmutable);
    // Hashing the body proves that the object arrived whole and under its own name.
    EXPECT_EQ(plat::Sha256Hex(o->body), obj.Hash);
  }
}

TEST_F(MirrorServer, ServesNothingElse) {
  const std::string object = manifest::ObjectPath(manifest_.Objects(0).front().Hash);
  // Both release files exist in the mirror, so refusing them is up to the server block. The path
  // cut after its last slash is the folder that holds a real object.
  const std::vector<std::string> refused = {
      "/",
      "/releases/",
      "/releases/000001-1.0.json",
      "/releases/000002-2.0.json",
      "/objects/",
      "/" + object.substr(0, object.rfind('/') + 1),
      "/manifest.json.tmp123",
      "/Game.app/Contents/MacOS/Game",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 403 || r->status == 404) << r->status;
    // A folder listing would show the object's file name, so the body must not contain it,
    // whatever the status.
    EXPECT_EQ(r->body.find(object.substr(object.rfind('/') + 1)), std::string::npos);
  }
}

TEST_F(MirrorServer, AnInstallThroughItIsComplete) {
  const fs::path game = dir_ / "game";
  const std::string command = std::string("env -u http_proxy -u HTTP_PROXY ") + QM_CLI_BIN +
                              " -manifest " + nginx_.URL("/manifest.json") + " -pub " + pub_ +
                              " -dir " + game.string() + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code; WEXITSTATUS means something only after a
  // normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  test::FolderContents want = test::ReadFolder(src_);
  // The installed folder also holds a release record with the bytes of manifest.json. The source
  // has none, so it is added before comparing; a missing or extra file then fails the test.
  want.files[std::string(manifest::kReleaseRecord)] = test::ReadFileText(out_ / "manifest.json");
  EXPECT_EQ(test::ReadFolder(game), want);
}

}  // namespace
}  // namespace qm::publish
