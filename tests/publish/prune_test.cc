// Releases kept in the mirror, and pruning the objects no kept release uses,
// on a real mirror folder.
#include "core/publish/prune.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/publish/publish.h"
#include "core/publish/releases.h"
#include "core/publish/update_size.h"
#include "manifest/manifest.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/folder_contents.h"
#include "tests/support/mirror_fixture.h"

namespace qm::publish {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test::Bytes;
using test::ReadFileText;
using test::WriteFileText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test_util::kChunk;

class Mirror : public test_util::PublishFolders {
 protected:
  Summary PublishAs(const std::string& version, const std::string& state = "") {
    Options o = PublishOptions();
    o.version = version;
    o.brask_state = state;
    auto summary = Publish(plat::Context::Background(), o);
    EXPECT_TRUE(summary.has_value()) << summary.error()->Message();
    return summary ? *summary : Summary{};
  }

  // Three releases, each with a big file of its own, a shared file, and
  // a patcher state file that changes each time.
  void PublishThree() {
    WriteFileText(src_ / "shared.bin", Bytes(2 * kChunk, 1));
    for (int v = 1; v <= 3; ++v) {
      WriteFileText(src_ / "big.bin", Bytes(kChunk + 100, 10 + v));
      WriteFileText(src_ / "state", Bytes(kChunk + 7, 20 + v));
      manifests_.push_back(PublishAs(std::to_string(v) + ".0", "state").manifest);
    }
  }

  // PublishThree into a new mirror, from a new source folder.
  void PublishThreeAfresh() {
    fs::remove_all(src_);
    fs::remove_all(out_);
    manifests_.clear();
    PublishThree();
  }

  // Every object the installer fetches for `m`.
  static std::set<std::string> UsedBy(const manifest::Manifest& m) {
    std::set<std::string> used;
    for (size_t i = 0; i < m.Files.size(); ++i) {
      for (const auto& obj : m.Objects(i)) used.insert(obj.Hash);
      if (m.Files[i].Path == m.BraskState) used.insert(m.Files[i].SHA256);
    }
    return used;
  }

  std::set<std::string> ObjectsOnDisk() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(out_ / "objects")) {
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    }
    return names;
  }

  std::vector<std::string> ReleaseNames() const {
    std::vector<std::string> names;
    auto releases = ListReleases(out_.string());
    EXPECT_TRUE(releases.has_value());
    for (const Release& r : releases.value_or(std::vector<Release>{})) names.push_back(r.name);
    return names;
  }

  // Makes every file under the mirror look two hours old.
  void AgeEverything() const {
    const struct timespec old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, 0), 0) << e.path();
    }
  }

  PruneOptions Opts(int64_t keep) const {
    PruneOptions o;
    o.out = out_.string();
    o.keep = keep;
    o.keys = {pub_};
    return o;
  }

  std::vector<manifest::Manifest> manifests_;
};

TEST_F(Mirror, EachPublishKeepsItsEnvelopeAsTheNextRelease) {
  WriteFileText(src_ / "a.txt", "a");
  const Summary first = PublishAs("1.0");
  EXPECT_EQ(first.release.number, 1);
  EXPECT_EQ(first.release.path, (out_ / "releases/000001-1.0.json").string());
  EXPECT_EQ(ReadFileText(first.release.path), ReadFileText(out_ / "manifest.json"));

  WriteFileText(src_ / "a.txt", "b");
  const Summary second = PublishAs("2.0 beta/x");
  EXPECT_EQ(ReadFileText(second.release.path), ReadFileText(out_ / "manifest.json"));
  EXPECT_NE(ReadFileText(first.release.path), ReadFileText(second.release.path));

  // Files that are not releases are ignored; numbering follows the highest.
  WriteFileText(out_ / "releases/README", "notes");
  WriteFileText(out_ / "releases/000041-9.json", ReadFileText(first.release.path));
  const Summary third = PublishAs("3");
  EXPECT_EQ(third.release.number, 42);
  EXPECT_THAT(ReleaseNames(), ElementsAre("000001-1.0.json", "000002-2.0_beta_x.json",
                                          "000041-9.json", "000042-3.json"));
  auto opened = OpenRelease(third.release, {pub_}, false);
  ASSERT_TRUE(opened.has_value()) << opened.error()->Message();
  EXPECT_EQ(opened->Version, "3");
}

// A release number has at most 18 digits, so the next one never overflows:
// longer numbers are not releases to anyone (numbering, prune, update
// lines), and a mirror whose numbers have run out refuses to publish.
TEST_F(Mirror, ReleaseNumbersNeverOverflow) {
  WriteFileText(src_ / "a.bin", Bytes(kChunk + 1, 1));
  const Summary first = PublishAs("1.0");
  const std::string copy = ReadFileText(first.release.path);
  for (const char* name : {"9223372036854775807-max.json", "9223372036854775808-over.json",
                           "1000000000000000000-19digits.json"}) {
    WriteFileText(out_ / "releases" / name, copy);
  }
  WriteFileText(src_ / "a.bin", Bytes(kChunk + 1, 2));
  const Summary second = PublishAs("2.0");
  EXPECT_EQ(second.release.number, 2);
  EXPECT_THAT(ReleaseNames(), ElementsAre("000001-1.0.json", "000002-2.0.json"));
  auto lines = UpdateLines(out_.string(), second.release.number, second.manifest, 5);
  ASSERT_TRUE(lines.has_value());
  EXPECT_THAT(*lines, ElementsAre(HasSubstr("de 1.0: ")));
  AgeEverything();
  auto pruned = Prune(plat::Context::Background(), Opts(0));
  ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
  EXPECT_THAT(pruned->releases, ElementsAre("000001-1.0.json"));
  EXPECT_TRUE(fs::exists(out_ / "releases/9223372036854775807-max.json"));  // not a release

  const std::string last = "999999999999999999-last.json";
  WriteFileText(out_ / "releases" / last, copy);
  const std::string live = ReadFileText(out_ / "manifest.json");
  WriteFileText(src_ / "a.bin", Bytes(kChunk + 1, 3));
  Options o = PublishOptions();
  o.version = "3.0";
  auto third = Publish(plat::Context::Background(), o);
  ASSERT_FALSE(third.has_value());
  EXPECT_THAT(third.error()->Message(), HasSubstr(last));
  EXPECT_THAT(third.error()->Message(), HasSubstr("numeração das versões"));
  EXPECT_EQ(ReadFileText(out_ / "manifest.json"), live);
}

TEST(ReleaseFileNameTest, VersionsBecomeSafeFileNames) {
  struct Case {
    int64_t number;
    std::string version, want;
  };
  const std::vector<Case> cases = {
      {1, "1.2.3", "000001-1.2.3.json"},
      {12, "2026.12.20+b_1-rc", "000012-2026.12.20+b_1-rc.json"},
      {3, "../x", "000003-_._x.json"},
      {4, ".hidden", "000004-_hidden.json"},
      {5, "versão 2", "000005-vers__o_2.json"},
      {6, "", "000006-.json"},
      {1234567, "v", "1234567-v.json"},
      {7, std::string(150, 'a'), "000007-" + std::string(100, 'a') + ".json"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseFileName(c.number, c.version), c.want) << c.version;
}

// -keep K keeps the live release and the K releases before it.
TEST_F(Mirror, PruneKeepsWhatTheLiveReleaseAndThoseBeforeItUse) {
  PublishThree();
  AgeEverything();
  const std::set<std::string> before = ObjectsOnDisk();
  for (const int64_t keep : {3, 2, 1, 0}) {
    SCOPED_TRACE(keep);
    std::set<std::string> want_kept;
    for (int64_t k = 0; k <= std::min<int64_t>(keep, 2); ++k) {
      const auto used = UsedBy(manifests_[static_cast<size_t>(2 - k)]);
      want_kept.insert(used.begin(), used.end());
    }
    const std::set<std::string> present = ObjectsOnDisk();
    int64_t want_removed = 0, want_bytes = 0;
    for (const std::string& name : present) {
      if (want_kept.contains(name)) continue;
      ++want_removed;
      want_bytes += static_cast<int64_t>(fs::file_size(out_ / manifest::ObjectPath(name)));
    }

    PruneOptions o = Opts(keep);
    o.dry_run = true;
    auto dry = Prune(plat::Context::Background(), o);
    ASSERT_TRUE(dry.has_value()) << dry.error()->Message();
    EXPECT_EQ(dry->objects, want_removed);
    EXPECT_EQ(dry->bytes, want_bytes);
    EXPECT_EQ(ObjectsOnDisk(), present);  // a dry run deletes nothing

    auto done = Prune(plat::Context::Background(), Opts(keep));
    ASSERT_TRUE(done.has_value()) << done.error()->Message();
    EXPECT_EQ(done->objects, want_removed);
    EXPECT_EQ(done->bytes, want_bytes);
    std::set<std::string> want_left;
    for (const std::string& name : present) {
      if (want_kept.contains(name)) want_left.insert(name);
    }
    EXPECT_EQ(ObjectsOnDisk(), want_left);
    EXPECT_EQ(static_cast<int64_t>(ReleaseNames().size()), std::min<int64_t>(keep + 1, 3));
  }
  EXPECT_LT(ObjectsOnDisk().size(), before.size());
  // The live manifest is complete: every piece and the whole state file.
  for (const std::string& hash : UsedBy(manifests_[2])) {
    EXPECT_TRUE(fs::exists(out_ / manifest::ObjectPath(hash))) << hash;
  }
}

TEST_F(Mirror, PruneSparesRecentObjectsAndWhatIsNotAnObject) {
  PublishThree();
  const std::set<std::string> before = ObjectsOnDisk();
  auto fresh = Prune(plat::Context::Background(), Opts(0));
  ASSERT_TRUE(fresh.has_value()) << fresh.error()->Message();
  EXPECT_EQ(fresh->objects, 0);  // every object is younger than the hour of grace
  EXPECT_EQ(ObjectsOnDisk(), before);

  AgeEverything();
  WriteFileText(out_ / "objects/ab/notes.txt", "mine");
  const fs::path tmp = out_ / ("objects/ab/" + std::string(64, 'a') + ".tmp123.0");
  WriteFileText(tmp, "publish in progress");
  PruneOptions o = Opts(0);
  o.grace = seconds(3 * 3600);
  auto still = Prune(plat::Context::Background(), o);
  ASSERT_TRUE(still.has_value()) << still.error()->Message();
  EXPECT_EQ(still->objects, 0);

  auto pruned = Prune(plat::Context::Background(), Opts(0));
  ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
  EXPECT_GT(pruned->objects, 0);
  EXPECT_TRUE(fs::exists(out_ / "objects/ab/notes.txt"));
  EXPECT_TRUE(fs::exists(tmp));
}

// An object that a publish reuses counts as fresh again, so that a prune
// running meanwhile cannot take it away from the manifest being written.
TEST_F(Mirror, PublishRefreshesTheObjectsItReuses) {
  WriteFileText(src_ / "a.bin", Bytes(kChunk + 1, 1));
  PublishAs("1.0");
  WriteFileText(src_ / "a.bin", Bytes(kChunk + 1, 2));
  PublishAs("2.0");
  AgeEverything();
  WriteFileText(src_ / "a.bin", Bytes(kChunk + 1, 1));  // back to the first content
  const manifest::Manifest third = PublishAs("3.0").manifest;
  PruneOptions o = Opts(0);
  auto pruned = Prune(plat::Context::Background(), o);
  ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
  EXPECT_EQ(pruned->objects, 2);  // the pieces of 2.0 alone
  for (const std::string& hash : UsedBy(third)) {
    struct stat st {};
    ASSERT_EQ(::stat((out_ / manifest::ObjectPath(hash)).c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, std::time(nullptr) - 600) << hash;
  }
}

// The worst moment for a publish that reuses objects the live manifest no
// longer names: the prune has chosen them and is about to delete them. The
// publish starts then and either finishes or waits for the prune; what goes
// live finds every piece.
TEST_F(Mirror, PublishDuringAPrunesDeletionsWaitsForIt) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PublishThreeAfresh();  // 3.0 is live; what 1.0 and 2.0 alone used is unused
    AgeEverything();
    fs::remove_all(src_);
    WriteFileText(src_ / "shared.bin", Bytes(2 * kChunk, 1));
    WriteFileText(src_ / "big.bin", Bytes(kChunk + 100, 10 + 1 + round % 2));  // as 1.0 or 2.0
    WriteFileText(src_ / "state", Bytes(kChunk + 7, 20 + 1 + round % 2));

    std::thread publisher;
    plat::Expected<Summary> published = plat::Fail(plat::NewError("not run"));
    PruneOptions o = Opts(0);
    o.grace = seconds(0);
    std::promise<void> stopped;  // the publish waits for the prune, or is done
    std::once_flag once;
    auto stop = [&] { std::call_once(once, [&] { stopped.set_value(); }); };
    o.before_deleting = [&] {
      publisher = std::thread([&] {
        Options p = PublishOptions();
        p.version = "again";
        p.brask_state = "state";
        p.waiting = stop;
        published = Publish(plat::Context::Background(), p);
        stop();
      });
      stopped.get_future().wait();
    };
    auto pruned = Prune(plat::Context::Background(), o);
    publisher.join();
    ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
    ASSERT_TRUE(published.has_value()) << published.error()->Message();
    for (const std::string& hash : UsedBy(published->manifest)) {
      EXPECT_TRUE(fs::exists(out_ / manifest::ObjectPath(hash))) << hash;
    }
  }
}

// A prune running beside a publish that reuses objects the live manifest no
// longer names (the case the grace period exists for, here with no grace at
// all), started together and left to the scheduler: whichever runs first,
// the manifest that goes live finds every piece. (The worst moment is met
// for certain by the test above.)
TEST_F(Mirror, PruneBesidePublishNeverTakesWhatGoesLive) {
  auto publish = [&](int content, const std::string& version) {
    fs::remove_all(src_);
    for (int i = 0; i < 16; ++i) {
      WriteFileText(src_ / ("f" + std::to_string(i)), std::to_string(content * 100 + i));
    }
    Options o = PublishOptions();
    o.version = version;
    o.threads = 2;
    return Publish(plat::Context::Background(), o);
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(publish(1, "a").has_value());
    ASSERT_TRUE(publish(2, "b").has_value());
    PruneOptions o = Opts(0);
    o.grace = seconds(0);
    std::latch start(2);
    plat::Expected<Summary> published = plat::Fail(plat::NewError("not run"));
    std::thread publisher([&] {
      start.arrive_and_wait();
      published = publish(1, "a again");  // reuses every object of "a"
    });
    start.arrive_and_wait();
    auto pruned = Prune(plat::Context::Background(), o);
    publisher.join();
    ASSERT_TRUE(published.has_value()) << published.error()->Message();
    ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
    auto live = manifest::Open(ReadFileText(out_ / "manifest.json"), {pub_}, false);
    ASSERT_TRUE(live.has_value()) << live.error()->Message();
    EXPECT_EQ(live->Version, "a again");
    for (const std::string& hash : UsedBy(*live)) {
      ASSERT_TRUE(fs::exists(out_ / manifest::ObjectPath(hash))) << hash;
    }
  }
}

// Links inside the mirror lead elsewhere: nothing is deleted through them.
TEST_F(Mirror, PruneNeverDeletesThroughALink) {
  struct Case {
    const char* name;
    // Makes the link; returns the folder it leads to, which must stay as it is.
    std::function<fs::path(const fs::path& root, const fs::path& out)> link;
  };
  const std::vector<Case> cases = {
      {"objects/ab leads to a folder outside the mirror",
       [](const fs::path& root, const fs::path& out) {
         const fs::path elsewhere = root / "elsewhere";
         WriteFileText(elsewhere / ("ab" + std::string(62, '1')), "not the mirror's");
         fs::remove_all(out / "objects/ab");
         fs::create_directory_symlink(elsewhere, out / "objects/ab");
         return elsewhere;
       }},
      {"objects leads to another mirror's objects",
       [](const fs::path& root, const fs::path& out) {
         const fs::path other = root / "other";
         fs::rename(out / "objects", other);
         fs::create_directory_symlink(other, out / "objects");
         return other;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "elsewhere");
    fs::remove_all(dir_ / "other");
    PublishThreeAfresh();
    AgeEverything();
    const fs::path target = c.link(dir_, out_);
    const test::FolderContents before = test::ReadFolder(target);
    PruneOptions o = Opts(0);
    o.grace = seconds(0);
    auto pruned = Prune(plat::Context::Background(), o);
    ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
    EXPECT_TRUE(test::ReadFolder(target) == before);
  }
}

// A live manifest that redirects: the prune keeps what the manifest at the
// end of the redirects uses, as the installer finds it in this mirror, and
// refuses to guess where a redirect leads out of the mirror.
TEST_F(Mirror, PruneFollowsRedirectsWithinTheMirrorOnly) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> redirects;  // file, its target
    std::string want_error;                                      // empty: the prune succeeds
  };
  const std::string kRelease3 = "releases/000003-3.0.json";
  const std::vector<Case> cases = {
      {"to a file beside it", {{"manifest.json", "current.json"}}, ""},
      {"through a folder and back",
       {{"manifest.json", "next/./hop.json"}, {"next/hop.json", "../current.json"}},
       ""},
      {"to the kept copy of a release", {{"manifest.json", kRelease3}}, ""},
      {"three times",
       {{"manifest.json", "r1.json"}, {"r1.json", "r2.json"}, {"r2.json", "current.json"}},
       ""},
      {"four times",
       {{"manifest.json", "r1.json"},
        {"r1.json", "r2.json"},
        {"r2.json", "r3.json"},
        {"r3.json", "current.json"}},
       "r3.json: redirecionamentos demais na lista de arquivos"},
      {"to another server",
       {{"manifest.json", "https://elsewhere.example/qm2/manifest.json"}},
       "manifest.json redireciona para \"https://elsewhere.example/qm2/manifest.json\", fora "
       "do espelho"},
      {"out of the mirror folder",
       {{"manifest.json", "../other/manifest.json"}},
       "redireciona para \"../other/manifest.json\", fora do espelho"},
      {"from the server's root", {{"manifest.json", "/current.json"}}, "fora do espelho"},
      {"with a query", {{"manifest.json", "current.json?v=3"}}, "fora do espelho"},
      {"to a folder", {{"manifest.json", "next/.."}}, "fora do espelho"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishThreeAfresh();
    fs::rename(out_ / "manifest.json", out_ / "current.json");
    for (const auto& [file, target] : c.redirects) {
      manifest::Manifest redirect;
      redirect.Format = 1;
      redirect.Redirect = target;
      auto envelope = SignEnvelope(EncodeBody(redirect), seed_);
      ASSERT_TRUE(envelope.has_value());
      fs::create_directories((out_ / file).parent_path());
      WriteFileText(out_ / file, *envelope);
    }
    AgeEverything();
    const test::FolderContents before = test::ReadFolder(out_);
    PruneOptions o = Opts(0);
    o.grace = seconds(0);
    auto pruned = Prune(plat::Context::Background(), o);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(pruned.has_value());
      EXPECT_THAT(pruned.error()->Message(), HasSubstr(c.want_error));
      EXPECT_TRUE(test::ReadFolder(out_) == before);
      continue;
    }
    ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
    EXPECT_GT(pruned->objects, 0);  // what only the older releases used
    for (const std::string& hash : UsedBy(manifests_[2])) {
      EXPECT_TRUE(fs::exists(out_ / manifest::ObjectPath(hash))) << hash;
    }
    for (const auto& [file, target] : c.redirects) {  // a release file too
      EXPECT_TRUE(fs::exists((out_ / file).parent_path() / target)) << target;
    }
  }
}

TEST_F(Mirror, ReleaseThatCannotBeReadOrVerifiedStopsThePrune) {
  // Each case breaks the mirror (or the options) in one way.
  using Breaker = std::function<void(const fs::path& root, const fs::path& out, PruneOptions&)>;
  struct Broken {
    const char* name;
    Breaker breakIt;
    std::string want;
  };
  auto release = [](const fs::path& out, size_t i) { return ListReleases(out.string())->at(i); };
  const std::vector<Broken> cases = {
      {"a kept release cut short",
       [&](const fs::path&, const fs::path& out, PruneOptions&) {
         const Release r = release(out, 1);
         WriteFileText(r.path, ReadFileText(r.path).substr(0, 100));
       },
       "000002-2.0.json: lista de arquivos ilegível"},
      {"a kept release signed by another key",
       [&](const fs::path& root, const fs::path& out, PruneOptions&) {
         const Release r = release(out, 1);
         ASSERT_TRUE(GenerateKeyFile((root / "other.key").string()).has_value());
         const std::string seed = *ReadKeyFile((root / "other.key").string());
         const std::string text = ReadFileText(r.path);
         const size_t body = text.find("\"body\":") + 7;
         WriteFileText(r.path, *SignEnvelope(text.substr(body, text.size() - body - 2), seed));
       },
       "000002-2.0.json: assinatura da lista de arquivos não confere"},
      {"a kept release unreadable",
       [&](const fs::path&, const fs::path& out, PruneOptions&) {
         const Release r = release(out, 2);
         fs::remove(r.path);
         fs::create_directory(r.path);
       },
       "000003-3.0.json: not a regular file"},
      {"the live manifest missing",
       [](const fs::path&, const fs::path& out, PruneOptions&) {
         fs::remove(out / "manifest.json");
       },
       "manifest.json: open "},
      {"no key given", [](const fs::path&, const fs::path&, PruneOptions& o) { o.keys.clear(); },
       "nenhuma chave"},
      {"the wrong key given",
       [](const fs::path&, const fs::path&, PruneOptions& o) {
         o.keys = {*PublicKeyText(std::string(32, 'k'))};
       },
       "manifest.json: assinatura da lista de arquivos não confere"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    PublishThreeAfresh();
    AgeEverything();
    PruneOptions o = Opts(2);
    o.grace = seconds(0);
    c.breakIt(dir_, out_, o);
    const test::FolderContents before = test::ReadFolder(out_);
    auto pruned = Prune(plat::Context::Background(), o);
    ASSERT_FALSE(pruned.has_value());
    EXPECT_THAT(pruned.error()->Message(), HasSubstr(c.want));
    EXPECT_TRUE(test::ReadFolder(out_) == before);
  }
}

TEST_F(Mirror, ReleasesBeyondTheKeptOnesNeedNotBeReadable) {
  PublishThree();
  AgeEverything();
  WriteFileText(ListReleases(out_.string())->at(0).path, "garbage");
  auto pruned = Prune(plat::Context::Background(), Opts(1));
  ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
  EXPECT_THAT(pruned->releases, ElementsAre("000001-1.0.json"));
  EXPECT_THAT(ReleaseNames(), ElementsAre("000002-2.0.json", "000003-3.0.json"));
}

// The live release is the one manifest.json serves, not the newest: after
// a maker put an older release back live, the newer ones stay too.
TEST_F(Mirror, ReleasesNewerThanTheLiveOneAreKept) {
  PublishThree();
  const std::vector<Release> releases = *ListReleases(out_.string());
  WriteFileText(out_ / "manifest.json", ReadFileText(releases[1].path));
  AgeEverything();
  std::set<std::string> want_left = UsedBy(manifests_[1]);
  for (const std::string& hash : UsedBy(manifests_[2])) want_left.insert(hash);
  auto pruned = Prune(plat::Context::Background(), Opts(0));
  ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
  EXPECT_THAT(pruned->releases, ElementsAre("000001-1.0.json"));
  EXPECT_EQ(ObjectsOnDisk(), want_left);
  EXPECT_THAT(ReleaseNames(), ElementsAre("000002-2.0.json", "000003-3.0.json"));

  // A live manifest that no release holds: the newest `keep` stay.
  WriteFileText(out_ / "manifest.json", ReadFileText(releases[2].path));
  fs::remove(releases[2].path);
  pruned = Prune(plat::Context::Background(), Opts(0));
  ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
  EXPECT_THAT(pruned->releases, ElementsAre("000002-2.0.json"));
  EXPECT_EQ(ObjectsOnDisk(), UsedBy(manifests_[2]));
}

// The objects/xx folders of a mirror, each with the number of entries in it.
std::map<std::string, size_t> ObjectFolders(const fs::path& out) {
  std::map<std::string, size_t> folders;
  for (const auto& e : fs::directory_iterator(out / "objects")) {
    folders[e.path().filename().string()] = static_cast<size_t>(
        std::distance(fs::directory_iterator(e.path()), fs::directory_iterator()));
  }
  return folders;
}

// A prune removes a folder it emptied, never one that was empty before or
// still holds something; a dry run removes none.
TEST_F(Mirror, PruneRemovesTheFoldersItEmptied) {
  PublishThree();
  AgeEverything();
  fs::create_directories(out_ / "objects/ee");  // empty before the prune
  const std::set<std::string> live = UsedBy(manifests_[2]);
  std::set<std::string> live_folders, old_only;
  for (const std::string& hash : live) live_folders.insert(hash.substr(0, 2));
  for (const std::string& hash : ObjectsOnDisk()) {
    if (!live_folders.contains(hash.substr(0, 2))) old_only.insert(hash.substr(0, 2));
  }
  old_only.erase("ee");
  ASSERT_GE(old_only.size(), 2u);
  const std::string spare_folder = *old_only.begin();  // it keeps a file of the maker
  WriteFileText(out_ / "objects" / spare_folder / "notes.txt", "mine");

  PruneOptions dry = Opts(0);
  dry.dry_run = true;
  const auto before = ObjectFolders(out_);
  ASSERT_TRUE(Prune(plat::Context::Background(), dry).has_value());
  EXPECT_EQ(ObjectFolders(out_), before);

  auto pruned = Prune(plat::Context::Background(), Opts(0));
  ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
  std::set<std::string> want = live_folders;  // and the two spared
  want.insert("ee");
  want.insert(spare_folder);
  std::set<std::string> left;
  for (const auto& [name, entries] : ObjectFolders(out_)) {
    left.insert(name);
    if (name != "ee") {
      EXPECT_GT(entries, 0u) << name;
    }
  }
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(out_ / "objects" / spare_folder / "notes.txt"));
}

TEST(PruneLineTest, Texts) {
  struct Case {
    int64_t objects, bytes;
    std::string done, dry;
  };
  const std::vector<Case> cases = {
      {3, 1572864, "3 objetos removidos, 1,5 MB liberados", "3 objetos seriam removidos, 1,5 MB"},
      {1, 1024, "1 objeto removido, 1 KB liberado", "1 objeto seria removido, 1 KB"},
      {1, 1, "1 objeto removido, 1 B liberado", "1 objeto seria removido, 1 B"},
      {2, 2000, "2 objetos removidos, 2 KB liberados", "2 objetos seriam removidos, 2 KB"},
      {0, 0, "0 objetos removidos, 0 B liberados", "0 objetos seriam removidos, 0 B"},
  };
  for (const Case& c : cases) {
    PruneResult r;
    r.objects = c.objects;
    r.bytes = c.bytes;
    EXPECT_EQ(PruneLine(r, false), c.done);
    EXPECT_EQ(PruneLine(r, true), c.dry);
  }
}

TEST(ParseDurationTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  const std::vector<Case> cases = {
      {"1h", true, 3600},
      {"90m", true, 5400},
      {"1h30m", true, 5400},
      {"45s", true, 45},
      {"0", true, 0},
      {"2h0m5s", true, 7205},
      {"", false, 0},
      {"h", false, 0},
      {"10", false, 0},
      {"1d", true, 86400},
      {"-1h", false, 0},
      {"1h ", false, 0},
      {"2d12h", true, 216000},
      {"1D", false, 0},
      {"1w", false, 0},
      {"1.5h", false, 0},
      {"106751991167300d", true, 106751991167300 * 86400},
      {"106751991167301d", false, 0},
  };
  for (const Case& c : cases) {
    std::chrono::seconds got{-1};
    EXPECT_EQ(ParseDuration(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.count(), c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace qm::publish
