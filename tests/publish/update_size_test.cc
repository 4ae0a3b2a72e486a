// The update size the publisher predicts, proven against the installer: an
// intact folder of one release is brought to the next by a real install
// from a mirror served on 127.0.0.1, and the bytes it downloaded and the
// files it rewrote must equal the prediction.
#include "core/publish/update_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/install/install.h"
#include "core/publish/publish.h"
#include "core/publish/releases.h"
#include "manifest/name_key.h"
#include "platform/context.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/folder_contents.h"
#include "tests/support/mirror_fixture.h"

namespace qm::publish {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFileText;
using test::WriteFileText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test_util::kChunk;
constexpr const char* kState = "patcher/brask.state";

// A source folder published into a mirror, served, and installed.
class Release : public test_util::PublishFolders {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PublishFolders::SetUp());
    game_ = dir_ / "game";
  }

  void WriteBase() {
    WriteFileText(src_ / "data/big.bin", Bytes(4 * kChunk + 100, 1));
    WriteFileText(src_ / "data/other.bin", Bytes(2 * kChunk, 2));
    WriteFileText(src_ / "readme.txt", "olá\n");
    WriteFileText(src_ / "config.cfg", "volume=3\n");
    WriteFileText(src_ / kState, Bytes(3000, 3));
  }

  // Publishes the source as `version`; returns its manifest.
  manifest::Manifest PublishAs(const std::string& version, int64_t chunk = kChunk,
                               const std::string& state = kState) {
    Options o = PublishOptions();
    o.chunk_size = chunk;
    o.version = version;
    o.brask_state = state;
    if (fs::exists(src_ / "config.cfg")) o.once = {"config.cfg"};
    auto summary = Publish(plat::Context::Background(), o);
    EXPECT_TRUE(summary.has_value()) << summary.error()->Message();
    return summary ? summary->manifest : manifest::Manifest{};
  }

  // Starts a case over: the source, the mirror, the game folder and the
  // server of an earlier case gone, the base source published as 1.0 and
  // installed. Returns the manifest of 1.0.
  manifest::Manifest InstallBaseAfresh() {
    fs::remove_all(src_);
    fs::remove_all(out_);
    fs::remove_all(game_);
    server_.reset();
    WriteBase();
    const manifest::Manifest first = PublishAs("1.0");
    InstallFromMirror(first);
    return first;
  }

  // Installs `m` into the game folder from the served mirror.
  install::Result InstallFromMirror(const manifest::Manifest& m) {
    auto result = TryInstall(m);
    EXPECT_TRUE(result.has_value()) << result.error()->Message();
    return result ? *result : install::Result{};
  }

  plat::Expected<install::Result> TryInstall(const manifest::Manifest& m) {
    if (!server_) server_ = std::make_unique<test::FaultServer>(out_);
    auto loaded = std::make_shared<fetch::Loaded>();
    loaded->M = m;
    loaded->URL = server_->URL("/manifest.json");
    loaded->Mirrors = {server_->URL("/")};
    // The live manifest is the one being installed: the folder records it,
    // and the next case's install trusts that record, as players' do.
    loaded->Envelope = ReadFileText(out_ / "manifest.json");
    install::Options opts;
    opts.Dir = game_.string();
    opts.Loaded = loaded;
    opts.Keys = {pub_};
    return install::Install(plat::Context::Background(), opts);
  }

  fs::path game_;
  std::unique_ptr<test::FaultServer> server_;
};

struct UpdateCase {
  const char* name;
  std::function<void(const fs::path& src)> change;
  int64_t chunk = kChunk;      // the chunk size of the second release
  std::string state = kState;  // the patcher state file of the second release
};

void Edit(const fs::path& p, const std::function<void(std::string&)>& change) {
  std::string data = ReadFileText(p);
  change(data);
  WriteFileText(p, data);
}

TEST_F(Release, PredictedUpdateIsWhatTheInstallerDoes) {
  const std::vector<UpdateCase> cases = {
      {"nothing changed", [](const fs::path&) {}},
      {"one piece of a file changed",
       [](const fs::path& src) {
         Edit(src / "data/big.bin", [](std::string& d) { d[kChunk + 7] ^= 1; });
       }},
      {"a file grown",
       [](const fs::path& src) {
         Edit(src / "data/big.bin", [](std::string& d) { d += Bytes(kChunk, 9); });
       }},
      {"a file cut short inside a piece",
       [](const fs::path& src) {
         Edit(src / "data/big.bin", [](std::string& d) { d.resize(2 * kChunk + 10); });
       }},
      {"a file renamed",
       [](const fs::path& src) { fs::rename(src / "data/other.bin", src / "data/renamed.bin"); }},
      {"a file removed", [](const fs::path& src) { fs::remove(src / "readme.txt"); }},
      {"a file added",
       [](const fs::path& src) { WriteFileText(src / "new/added.bin", Bytes(5000, 4)); }},
      {"an empty file added", [](const fs::path& src) { WriteFileText(src / "new/empty", ""); }},
      {"the state file changed alone",
       [](const fs::path& src) { WriteFileText(src / kState, Bytes(2000, 5)); }},
      {"the state file moved, nothing else changed",
       [](const fs::path& src) { fs::rename(src / kState, src / "patcher/moved.state"); }, kChunk,
       "patcher/moved.state"},
      {"a file installed once changed",
       [](const fs::path& src) { WriteFileText(src / "config.cfg", "volume=9\n"); }},
      {"a file moved to another folder",
       [](const fs::path& src) {
         fs::create_directories(src / "moved");
         fs::rename(src / "data/big.bin", src / "moved/big.bin");
       }},
      {"a piece shared by two new files",
       [](const fs::path& src) {
         WriteFileText(src / "new/one.bin", Bytes(kChunk + 10, 8));
         WriteFileText(src / "new/two.bin", Bytes(kChunk + 10, 8));
       }},
      {"a new file with the bytes of an old one",
       [](const fs::path& src) { fs::copy_file(src / "data/other.bin", src / "copy.bin"); }},
      {"a file dropped and its folder emptied",
       [](const fs::path& src) {
         fs::remove(src / "data/big.bin");
         fs::remove(src / "data/other.bin");
       }},
      {"a file made executable",
       [](const fs::path& src) {
         fs::permissions(src / "data/other.bin", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"the chunk size doubled", [](const fs::path&) {}, 2 * kChunk},
      {"the chunk size doubled and a file cut short",
       [](const fs::path& src) {
         Edit(src / "data/other.bin", [](std::string& d) { d.resize(kChunk + 5); });
       },
       2 * kChunk},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const manifest::Manifest first = InstallBaseAfresh();
    c.change(src_);
    const manifest::Manifest second = PublishAs("2.0", c.chunk, c.state);

    auto predicted = CostOfUpdate(first, second, out_.string());
    ASSERT_TRUE(predicted.has_value()) << predicted.error()->Message();
    const install::Result done = InstallFromMirror(second);
    EXPECT_EQ(predicted->download, done.Downloaded);
    EXPECT_EQ(predicted->rewritten, static_cast<int64_t>(done.Rewritten.size()));
    EXPECT_TRUE(ReadFileText(game_ / "data/big.bin") == ReadFileText(src_ / "data/big.bin"));
  }
}

// Where the installer itself stops, the prediction does not give a number.
TEST_F(Release, UpdateTheInstallerRefusesHasNoCost) {
  struct Conflict {
    const char* name;
    std::function<void(const fs::path& src)> change;
    std::string want;  // in both messages
  };
  const std::vector<Conflict> cases = {
      {"a file where the folder was",
       [](const fs::path& src) {
         fs::remove_all(src / "data");
         WriteFileText(src / "data", "now a file");
       },
       "data é uma pasta, esperado arquivo"},
      {"a file inside what was a file",
       [](const fs::path& src) {
         fs::remove(src / "readme.txt");
         WriteFileText(src / "readme.txt/inner", "x");
       },
       "readme.txt/inner: not a directory"},
  };
  for (const Conflict& c : cases) {
    SCOPED_TRACE(c.name);
    const manifest::Manifest first = InstallBaseAfresh();
    c.change(src_);
    // The publisher refuses such a release over 1.0 (layout_change.h); with
    // 1.0's manifests gone from the mirror it publishes, and the installer's
    // own refusal shows.
    fs::remove_all(out_ / "releases");
    fs::remove(out_ / "manifest.json");
    const manifest::Manifest second = PublishAs("2.0");
    auto predicted = CostOfUpdate(first, second, out_.string());
    auto done = TryInstall(second);
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error()->Message(), HasSubstr(c.want));
    ASSERT_FALSE(predicted.has_value());
    EXPECT_THAT(predicted.error()->Message(), HasSubstr(c.want));
  }
}

// A folder that holds the temporary file of a missing finished file: the
// installer resumes from it, and the prediction follows.
TEST_F(Release, OldTemporaryFileIsResumedFrom) {
  const std::string content = Bytes(3 * kChunk + 5, 7);
  WriteFileText(src_ / "x.bin", content);
  const manifest::Manifest next = PublishAs("2.0", kChunk, "");
  for (const size_t kept : {content.size(), size_t{2 * kChunk}, size_t{10}}) {
    SCOPED_TRACE(kept);
    fs::remove_all(game_);
    test::MirrorSpec old;
    old.files = {{"x.bin.qmdl", content.substr(0, kept)}};
    const manifest::Manifest from = test::BuildManifest(old);
    WriteFileText(game_ / "x.bin.qmdl", content.substr(0, kept));
    auto predicted = CostOfUpdate(from, next, out_.string());
    ASSERT_TRUE(predicted.has_value()) << predicted.error()->Message();
    const install::Result done = InstallFromMirror(next);
    EXPECT_EQ(predicted->download, done.Downloaded);
    EXPECT_EQ(predicted->rewritten, static_cast<int64_t>(done.Rewritten.size()));
    EXPECT_TRUE(ReadFileText(game_ / "x.bin") == content);
  }
}

// The players' file system finds a file whatever its letter case and
// Unicode normalization, so a rename in only those keeps the old file.
TEST(UpdateSizeTest, NamesAreFoundAsTheMacFindsThem) {
  EXPECT_EQ(manifest::NameKey("Dados/Canção.TXT"),
            manifest::NameKey("dados/canc\u0327a\u0303o.txt"));
  EXPECT_NE(manifest::NameKey("dados/a.txt"), manifest::NameKey("dados/b.txt"));
  EXPECT_EQ(manifest::NameKey("bad\xff"), manifest::NameKey("BAD\xff"));

  test::MirrorSpec old;
  old.files = {{"Dados/Canção.TXT", Bytes(2 * kChunk + 1, 1)}, {"b.bin", Bytes(10, 2)}};
  test::MirrorSpec renamed = old;
  renamed.files[0].path = "dados/canc\u0327a\u0303o.txt";
  auto cost = CostOfUpdate(test::BuildManifest(old), test::BuildManifest(renamed), "/nonexistent");
  ASSERT_TRUE(cost.has_value()) << cost.error()->Message();
  EXPECT_EQ(cost->download, 0);
  EXPECT_EQ(cost->rewritten, 0);

  // A real rename is a new file, built from the old one's bytes.
  renamed.files[0].path = "dados/outro.txt";
  cost = CostOfUpdate(test::BuildManifest(old), test::BuildManifest(renamed), "/nonexistent");
  ASSERT_TRUE(cost.has_value()) << cost.error()->Message();
  EXPECT_EQ(cost->download, 0);
  EXPECT_EQ(cost->rewritten, 1);
}

// One line per earlier release, newest first, at most the number asked.
TEST_F(Release, LinesForEarlierReleasesNewestFirst) {
  WriteBase();
  manifest::Manifest last;
  for (int v = 1; v <= 7; ++v) {
    WriteFileText(src_ / ("v" + std::to_string(v)), Bytes(1024 * v, v));
    last = PublishAs(std::to_string(v) + ".0");
  }
  auto lines = UpdateLines(out_.string(), 7, last, 5);
  ASSERT_TRUE(lines.has_value()) << lines.error()->Message();
  // From 6.0 only v7 (7 KB) is new, and the state file follows.
  EXPECT_THAT(*lines, ElementsAre("de 6.0: 10 KB a baixar, 2 arquivos regravados",
                                  "de 5.0: 16 KB a baixar, 3 arquivos regravados",
                                  "de 4.0: 21 KB a baixar, 4 arquivos regravados",
                                  "de 3.0: 25 KB a baixar, 5 arquivos regravados",
                                  "de 2.0: 28 KB a baixar, 6 arquivos regravados"));
  lines = UpdateLines(out_.string(), 7, last, 0);
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());
  lines = UpdateLines(out_.string(), 3, last, 5);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 2u);

  auto releases = ListReleases(out_.string());
  ASSERT_TRUE(releases.has_value());
  WriteFileText((*releases)[5].path, "{broken");
  lines = UpdateLines(out_.string(), 7, last, 1);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_THAT(lines->front(), HasSubstr("de 000006-6.0.json: custo desconhecido: "));
}

// The publisher's own line says one file in the singular.
TEST_F(Release, OneFileRewrittenIsSaidInTheSingular) {
  WriteBase();
  PublishAs("1.0", kChunk, "");
  WriteFileText(src_ / "readme.txt", "oi\n");
  const manifest::Manifest last = PublishAs("2.0", kChunk, "");
  auto lines = UpdateLines(out_.string(), 2, last, 5);
  ASSERT_TRUE(lines.has_value()) << lines.error()->Message();
  EXPECT_THAT(*lines, ElementsAre("de 1.0: 3 B a baixar, 1 arquivo regravado"));
}

}  // namespace
}  // namespace qm::publish
