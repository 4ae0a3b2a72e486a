/*
 * Runs the publisher against real temporary folders, both through Publish() and as a child
 * command, and judges it by the mirror left on disk. A typical test fills src_, publishes into
 * out_, opens the signed manifest with the public key and follows its hashes to the objects.
 * Refusals are checked by their message and by what the mirror still holds. Tests of several steps
 * build on the mirror the step before left, so their publishes, kills and prunes must stay in
 * order. The last test also runs the installer, to compare its figures with the publisher's.
 */
#include "core/publish/publish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/publish/machine_junk.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"
#include "platform/folder_lock.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/folder_contents.h"

namespace qm::publish {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using test_util::kChunk;
using test_util::Pattern;

// The permission bits alone: the mask drops the file type, so a regular file gives 0644 and not
// 0100644. A failed stat fails the test and returns 0, since st starts zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Adds the walk over the mirror's stored objects to the folders and key of the fixture.
class PublishTest : public test_util::PublishFolders {
 protected:
  // Every file of the mirror under objects/.
  std::vector<fs::path> ObjectFiles() const {
    std::vector<fs::path> files;
    // A refused publish may leave no objects folder, and the iterator throws on a missing one;
    // none then counts as empty.
    if (!fs::exists(out_ / "objects")) return files;
    for (const auto& e : fs::recursive_directory_iterator(out_ / "objects")) {
      // Folders are passed over, but unfinished .tmp files are returned too: callers that care
      // tell them apart by name.
      if (e.is_regular_file()) files.push_back(e.path());
    }
    return files;
  }
};

TEST_F(PublishTest, KeyFileIsPrivateAndMatchesThePrintedKey) {
  EXPECT_EQ(ModeOf(dir_ / "key"), 0600u);
  // 32 bytes in base64 take 44 characters: ten groups of three bytes and one of two, so 11 x 4
  // with a single "=" at the end.
  EXPECT_EQ(pub_.size(), 44u);
  EXPECT_EQ(pub_.back(), '=');
  EXPECT_EQ(seed_.size(), 32u);
  // The public key follows from the seed alone, so the key file needs no copy of it.
  auto again = PublicKeyText(seed_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, pub_);
  EXPECT_EQ(ReadFileText(dir_ / "key").find(pub_), std::string::npos);

  // An existing key is never replaced.
  auto second = GenerateKeyFile((dir_ / "key").string());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error()->Message(), HasSubstr("file exists"));

  // The file exists and can be read, so it is its text that must be refused.
  WriteFileText(dir_ / "bad.key", "not a key\n");
  EXPECT_FALSE(ReadKeyFile((dir_ / "bad.key").string()).has_value());
}

TEST_F(PublishTest, PublishedMirrorOpensAndObjectsMatchTheirNames) {
  // The sizes lie around the piece boundary: 3 * 65536 + 17 bytes make three full pieces and one
  // of 17, kChunk exactly one, and kChunk + 1 a full piece and one of a single byte.
  const std::map<std::string, std::string> content = {
      {"Game.app/Contents/MacOS/Game", Pattern(3 * kChunk + 17, 1)},
      {"data/exact.bin", Pattern(kChunk, 2)},
      {"data/empty", ""},
      {"data/state/brask.state", Pattern(kChunk + 1, 3)},
      {"config.cfg", "user=1\n"},
      {"dup/a.bin", Pattern(kChunk * 2, 4)},
      {"dup/b.bin", Pattern(kChunk * 2, 4)},  // same pieces: stored once
  };
  for (const auto& [path, data] : content) WriteFileText(src_ / path, data);
  // Not a regular file, so it is the one entry counted as skipped. It is absent from `content`,
  // where the lookup below would throw if the manifest listed it.
  fs::create_symlink("config.cfg", src_ / "link.cfg");
  // Only the owner's execute right marks an executable.
  fs::permissions(src_ / "Game.app/Contents/MacOS/Game", fs::perms::owner_exec,
                  fs::perm_options::add);
  // Execute rights for group and others but not the owner: Exec must stay false for this file.
  fs::permissions(src_ / "config.cfg", fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);

  // Under this mask a file created as 0644 would end up 0600 and a folder created as 0755 would be
  // 0700, which other users cannot read. The mask belongs to the whole process, so it is put back
  // right after Publish, before an assertion can leave the test.
  const mode_t old_mask = ::umask(077);
  Options o = PublishOptions();
  o.version = "2.0";
  o.brask_state = "data/state/brask.state";
  o.dirs = {"saves", "logs"};
  o.once = {"config.cfg"};
  o.mirrors = {"https://a.example/m/"};
  o.min_installer = "1.0.0";
  o.parallel = 6;
  o.threads = 3;
  auto summary = Publish(plat::Context::Background(), o);
  ::umask(old_mask);
  ASSERT_TRUE(summary.has_value()) << summary.error()->Message();
  // Files are counted by path, so the two equal files under dup/ count as two although their
  // pieces are shared.
  EXPECT_EQ(summary->files, 7);
  EXPECT_EQ(summary->skipped, 1);
  EXPECT_EQ(summary->manifest_path, (out_ / "manifest.json").string());
  EXPECT_THAT(SummaryLine(*summary), HasSubstr("7 arquivos"));

  // Served files are world-readable even under a strict umask.
  EXPECT_EQ(ModeOf(out_ / "manifest.json"), 0644u);
  EXPECT_EQ(ModeOf(out_ / "objects"), 0755u);

  auto m = manifest::Open(ReadFileText(out_ / "manifest.json"), {pub_}, false);
  ASSERT_TRUE(m.has_value()) << m.error()->Message();
  EXPECT_EQ(m->Version, "2.0");
  EXPECT_EQ(m->Created, "2026-01-02T03:04:05Z");
  // No option set here names the product; the publisher fills it in itself.
  EXPECT_EQ(m->Product, "Quillmere");
  EXPECT_EQ(m->ChunkSize, kChunk);
  EXPECT_EQ(m->Launch, "Game.app");  // as given, though no listed file
  EXPECT_EQ(m->BraskState, "data/state/brask.state");
  EXPECT_THAT(m->Dirs, ElementsAre("saves", "logs"));
  EXPECT_THAT(m->Mirrors, ElementsAre("https://a.example/m/"));
  EXPECT_EQ(m->MinInstaller, "1.0.0");
  EXPECT_EQ(m->Parallel, 6);

  std::vector<std::string> paths;
  // Hashes named by the manifest, each kept once: the pieces of dup/a.bin and dup/b.bin enter it a
  // single time.
  std::set<std::string> distinct;
  for (size_t i = 0; i < m->Files.size(); ++i) {
    const manifest::File& f = m->Files[i];
    SCOPED_TRACE(f.Path);
    paths.push_back(f.Path);
    // at() throws for a path that was not written to the source, so an extra entry cannot pass
    // unnoticed.
    const std::string& original = content.at(f.Path);
    EXPECT_EQ(f.Size, static_cast<int64_t>(original.size()));
    EXPECT_EQ(f.SHA256, plat::Sha256Hex(original));
    EXPECT_EQ(f.Once, f.Path == "config.cfg");
    EXPECT_EQ(f.Exec, f.Path == "Game.app/Contents/MacOS/Game");
    // The pieces joined in the order the manifest gives them must be the file again; right pieces
    // in a wrong order fail here.
    std::string rebuilt;
    for (const manifest::Object& obj : m->Objects(i)) {
      const fs::path p = out_ / manifest::ObjectPath(obj.Hash);
      const std::string bytes = ReadFileText(p);
      // Size and hash are checked on the stored bytes, so an object is proved to be what its name
      // says and not merely to exist.
      EXPECT_EQ(static_cast<int64_t>(bytes.size()), obj.Size);
      EXPECT_EQ(plat::Sha256Hex(bytes), obj.Hash);
      EXPECT_EQ(ModeOf(p), 0644u);
      rebuilt += bytes;
      distinct.insert(obj.Hash);
    }
    EXPECT_EQ(rebuilt, original);
  }
  const auto distinct_objects = static_cast<int64_t>(distinct.size());
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(paths.size(), content.size());

  // The patcher state is also stored whole, under its whole-file hash.
  const std::string state = content.at("data/state/brask.state");
  // With kChunk + 1 bytes the state has two pieces, and its whole-file hash is neither of theirs.
  // That is the one object beyond the distinct pieces, hence the + 1 below. A state of a single
  // piece would add none, its two hashes being the same.
  EXPECT_EQ(ReadFileText(out_ / manifest::ObjectPath(plat::Sha256Hex(state))), state);
  EXPECT_EQ(summary->objects_written, distinct_objects + 1);
  EXPECT_EQ(static_cast<int64_t>(ObjectFiles().size()), distinct_objects + 1);
  // Kept means already in the mirror before this publish. The mirror was new, and a piece repeated
  // within one publish does not count.
  EXPECT_EQ(summary->objects_kept, 0);
}

TEST_F(PublishTest, SecondPublishKeepsExistingObjects) {
  WriteFileText(src_ / "a.bin", Pattern(3 * kChunk, 5));
  WriteFileText(src_ / "b.txt", "b");
  auto first = Publish(plat::Context::Background(), PublishOptions());
  ASSERT_TRUE(first.has_value()) << first.error()->Message();
  // Three pieces of a.bin and the single one of b.txt.
  EXPECT_EQ(first->objects_written, 4);

  auto second = Publish(plat::Context::Background(), PublishOptions());
  ASSERT_TRUE(second.has_value()) << second.error()->Message();
  EXPECT_EQ(second->objects_written, 0);
  EXPECT_EQ(second->objects_kept, 4);

  // A changed piece and a damaged (short) object are written; the rest kept.
  std::string a = ReadFileText(src_ / "a.bin");
  // Byte 65541 lies in the second piece, and flipping a bit is sure to change it. The first and
  // third pieces keep their hashes and so their objects.
  a[kChunk + 5] ^= 1;
  WriteFileText(src_ / "a.bin", a);
  const fs::path b_object = out_ / manifest::ObjectPath(plat::Sha256Hex("b"));
  // The object keeps its name but loses its byte. Finding the name in place is thus not enough for
  // a publish to keep an object.
  WriteFileText(b_object, "");
  auto third = Publish(plat::Context::Background(), PublishOptions());
  ASSERT_TRUE(third.has_value()) << third.error()->Message();
  // Written: the new second piece and the restored "b". Kept: the first and third pieces of a.bin.
  EXPECT_EQ(third->objects_written, 2);
  EXPECT_EQ(third->objects_kept, 2);
  EXPECT_EQ(ReadFileText(b_object), "b");
  EXPECT_TRUE(manifest::Open(ReadFileText(out_ / "manifest.json"), {pub_}, false).has_value());
  // No temporary file is left behind.
  for (const fs::path& p : ObjectFiles()) {
    EXPECT_EQ(p.filename().string().find(".tmp"), std::string::npos) << p;
  }
}

// A publish killed while its workers write objects leaves no object under
// its final name with bytes other than its hash's (an object appears only
// once whole; a temporary file may stay), and the next publish completes
// the mirror from what is there. Where the kill lands varies from run to
// run, hence a few rounds.
TEST_F(PublishTest, KilledPublishLeavesOnlyWholeObjects) {
  // 192 pieces of 64 KB are 12 MB, enough work for a kill to land while objects are still being
  // written.
  constexpr int kPieces = 192;
  std::string data(kPieces * kChunk, '\0');
  for (size_t at = 0; at + 8 <= data.size(); at += 8) {
    // Multiplying by an odd number modulo 2^64 maps different inputs to different results, so no
    // word occurs twice in the file. Equal pieces would share an object, and the total of kPieces
    // checked at the end would not be reached.
    const uint64_t word = (at + 1) * 0x9E3779B97F4A7C15u;  // no two pieces alike
    std::memcpy(data.data() + at, &word, 8);
  }
  WriteFileText(src_ / "big.pak", data);
  const fs::path objects = out_ / "objects";
  // Counts finished objects by their names, 64 characters being a SHA-256 in hex. The child is
  // creating folders and files during the walk, and at first `objects` does not exist; with the
  // error_code forms such a failure ends the count early instead of throwing, and the loop below
  // asks again.
  auto objects_in_place = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(objects, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().size() == 64 && it->is_regular_file(ec)) ++n;
    }
    return n;
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each round starts without a mirror; objects of the round before would otherwise satisfy the
    // wait for eight at once.
    fs::remove_all(out_);
    // A separate process, since SIGKILL would end the test as well if Publish ran in it. The
    // source, key and piece size are those of PublishOptions, so the publish after the rounds
    // looks for the same objects.
    test::ChildProcess child(
        QM_PUBLISH_BIN,
        {"-src", src_.string(), "-out", out_.string(), "-key", (dir_ / "key").string(), "-chunk",
         std::to_string(kChunk), "-version", "1", "-launch", "Game.app"});
    // Killed once a few objects are in place, while its workers write others.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (objects_in_place() < 8 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(objects_in_place(), 8) << child.ErrorSoFar();
    child.Signal(SIGKILL);
    // The signal only asks for the end of the child. Its files are read after Wait, when it can no
    // longer change them.
    child.Wait();
    for (const fs::path& p : ObjectFiles()) {
      const std::string name = p.filename().string();
      // A half-written temporary file is allowed here; the rule is about final names, which are
      // the hash of their content.
      if (name.find(".tmp") != std::string::npos) continue;
      EXPECT_EQ(plat::Sha256Hex(ReadFileText(p)), name) << p;
    }
  }

  // Publishes over what the last round left, with out_ not cleared. How many objects are kept
  // depends on where the kill fell, so only the sum of written and kept is fixed.
  auto again = Publish(plat::Context::Background(), PublishOptions());
  ASSERT_TRUE(again.has_value()) << again.error()->Message();
  EXPECT_EQ(again->objects_written + again->objects_kept, kPieces);
  auto m = manifest::Open(ReadFileText(out_ / "manifest.json"), {pub_}, false);
  ASSERT_TRUE(m.has_value()) << m.error()->Message();
  // big.pak is the only file, hence index 0. Reading its objects shows that those kept from the
  // killed run are whole too.
  for (const manifest::Object& obj : m->Objects(0)) {
    EXPECT_EQ(plat::Sha256Hex(ReadFileText(out_ / manifest::ObjectPath(obj.Hash))), obj.Hash);
  }
  // The temporary files the kills left are gone with that publish.
  for (const fs::path& p : ObjectFiles()) {
    EXPECT_EQ(p.filename().string().find(".tmp"), std::string::npos) << p;
  }
}

// One publish that must fail: `files` are created under the source, `change` then alters the
// options of PublishOptions(), and `want` is the whole message, compared for equality.
struct RefusedCase {
  const char* name;
  std::vector<std::string> files;
  std::function<void(Options&)> change;
  std::string want;
};

// Each refusal must come before the first write, so a mistake in names or options leaves no
// manifest, release or object behind.
TEST_F(PublishTest, RefusedPublishWritesNothing) {
  // The table is built inside the test because one message contains src_, which has its value only
  // after SetUp. The pairs that differ only in case or in the form of an accent are two files only
  // on a file system that tells them apart.
  const std::vector<RefusedCase> cases = {
      {"reserved device name",
       {"ok.txt", "con.txt"},
       [](Options&) {},
       "caminho inválido: \"con.txt\""},
      {"trailing space", {"a ", "b"}, [](Options&) {}, "caminho inválido: \"a \""},
      {"names that differ in case",
       {"Data/x", "data/X"},
       [](Options&) {},
       "\"Data/x\" e \"data/X\" seriam o mesmo arquivo num Mac, que não distingue maiúsculas "
       "de minúsculas nem as formas de um mesmo acento"},
      {"names in two Unicode forms",
       {"caf\u00e9", "cafe\u0301"},
       [](Options&) {},
       "\"cafe\u0301\" e \"caf\u00e9\" seriam o mesmo arquivo num Mac, que não distingue "
       "maiúsculas de minúsculas nem as formas de um mesmo acento"},
      {"a file named like an unfinished download",
       {"a", "b.QMDL"},
       [](Options&) {},
       "caminho inválido: \"b.QMDL\""},
      {"a folder named like a file's unfinished download",
       {"data/x", "data/x.qmdl/y"},
       [](Options&) {},
       "\"data/x.qmdl\" tem o nome do arquivo temporário de \"data/x\""},
      {"a dir named like the state's unfinished download",
       {"a", "brask.state"},
       [](Options& o) {
         // The state itself is a published file and so acceptable. It is the folder to create that
         // clashes, being called the state's path plus ".qmdl".
         o.brask_state = "brask.state";
         o.dirs = {"brask.state.qmdl"};
       },
       "\"brask.state.qmdl\" tem o nome do arquivo temporário de \"brask.state\""},
      {"chunk size too small",
       {"a"},
       [](Options& o) { o.chunk_size = 1000; },
       "chunkSize inválido: 1000"},
      {"unsafe launch", {"a"}, [](Options& o) { o.launch = "../a"; }, "launch inválido: \"../a\""},
      {"unsafe dir", {"a"}, [](Options& o) { o.dirs = {"x:y"}; }, "pasta inválida: \"x:y\""},
      {"state not published",
       {"a"},
       [](Options& o) { o.brask_state = "missing"; },
       "-state: \"missing\" não é um dos arquivos publicados"},
      {"once not published",
       {"a"},
       [](Options& o) {
         // "a" is published and "zz" is not: one good entry does not excuse the other, and the
         // message names the bad one.
         o.once = {"a", "zz"};
       },
       "-once: \"zz\" não é um dos arquivos publicados"},
      {"no files", {}, [](Options&) {}, "nenhum arquivo a publicar em " + src_.string()},
      {"a first publish without a launch",
       {"a"},
       [](Options& o) { o.launch.clear(); },
       "-launch é obrigatório na primeira publicação: diz qual arquivo o app do Mac abre, e "
       "ainda não há versão publicada de onde tirá-lo"},
      {"file name not UTF-8",
       {"ok", "bad\xff"},
       [](Options&) {},
       "caminho não é UTF-8: \"bad\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders go before each case. A bad name left in the source would make the next case
    // fail for the wrong reason.
    fs::remove_all(src_);
    fs::remove_all(out_);
    fs::create_directories(src_);
    // One byte each is enough, since these cases are about names and options and not about
    // content.
    for (const auto& f : c.files) WriteFileText(src_ / f, "x");
    Options o = PublishOptions();
    c.change(o);
    auto summary = Publish(plat::Context::Background(), o);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error()->Message(), c.want);
    EXPECT_FALSE(fs::exists(out_ / "manifest.json"));
    EXPECT_FALSE(fs::exists(out_ / "releases"));
    // Checked besides the manifest because objects stored before a late refusal would otherwise go
    // unseen.
    EXPECT_TRUE(ObjectFiles().empty());
  }
}

// A mirror inside the source would have its own manifest and objects picked up as game files by
// the next publish. The refusal must also come before the folder is made.
TEST_F(PublishTest, MirrorInsideTheSourceIsRefused) {
  WriteFileText(src_ / "a", "x");
  Options o = PublishOptions();
  o.out = (src_ / "mirror").string();
  auto summary = Publish(plat::Context::Background(), o);
  ASSERT_FALSE(summary.has_value());
  EXPECT_FALSE(fs::exists(src_ / "mirror"));
}

// A mirror path that leads into the source through a link, or through a
// ".." after one, is inside it too, also where it does not exist yet.
TEST_F(PublishTest, MirrorReachedThroughALinkIntoTheSourceIsRefused) {
  WriteFileText(src_ / "deep/a", "x");
  fs::create_directory_symlink(src_ / "deep", dir_ / "into");
  // "into" leads to src_/deep, so "into/mirror" is src_/deep/mirror. "into/../mirror" is
  // src_/mirror, because the system follows the link before it applies the "..", although the text
  // alone reads as dir_/mirror, outside the source. Joining paths does not simplify the "..", so
  // Publish receives it as written.
  for (const fs::path& out : {dir_ / "into/mirror", dir_ / "into/../mirror", dir_ / "into"}) {
    SCOPED_TRACE(out.string());
    Options o = PublishOptions();
    o.out = out.string();
    auto summary = Publish(plat::Context::Background(), o);
    ASSERT_FALSE(summary.has_value());
    EXPECT_THAT(summary.error()->Message(), HasSubstr("fica dentro de"));
  }
  // The two places in the source that the first two paths lead to; neither may have been made.
  EXPECT_FALSE(fs::exists(src_ / "mirror"));
  EXPECT_FALSE(fs::exists(src_ / "deep/mirror"));
}

// A release that the folders of an earlier release cannot be updated to (a
// file of one is a folder of the other, as the Mac finds names) is refused
// before anything is written, naming both paths and the earlier release.
TEST_F(PublishTest, ReleaseThatTurnsAFileIntoAFolderIsRefused) {
  // What one release holds: the files to write into the source and the folders given in
  // Options::dirs.
  struct Version {
    std::vector<std::string> files, dirs;
  };
  struct Case {
    const char* name;
    std::vector<Version> versions;  // published in order; the last one is checked
    std::string want;               // empty: the last one publishes
  };
  // Version numbers follow the position in the list, so the first release is
  // releases/000001-1.json in the messages. In the case with three versions "mods" is a file in 1,
  // absent from 2 and a folder in 3: comparing with the live release alone would find nothing, yet
  // version 1 must be named. The last case adds files under folders that were folders before,
  // which is no conflict.
  const std::vector<Case> cases = {
      {"a file becomes a folder",
       {{{"mods", "game"}, {}}, {{"mods/m1.bin", "game"}, {}}},
       "\"mods\" é um arquivo na versão 1 (releases/000001-1.json) e uma pasta nesta, por "
       "\"mods/m1.bin\": as instalações daquela versão não conseguiriam atualizar"},
      {"as the Mac spells it",
       {{{"Mods", "game"}, {}}, {{"mods/sub/m1.bin", "game"}, {}}},
       "\"Mods\" é um arquivo na versão 1 (releases/000001-1.json) e uma pasta nesta, por "
       "\"mods/sub/m1.bin\""},
      {"a folder to create",
       {{{"saves", "game"}, {}}, {{"game"}, {"saves/slot1"}}},
       "\"saves\" é um arquivo na versão 1 (releases/000001-1.json) e uma pasta nesta, por "
       "\"saves/slot1\""},
      {"a folder becomes a file",
       {{{"mods/m1.bin", "game"}, {}}, {{"mods", "game"}, {}}},
       "\"mods\" é uma pasta na versão 1 (releases/000001-1.json), por \"mods/m1.bin\", e um "
       "arquivo nesta: as instalações daquela versão não conseguiriam atualizar"},
      {"an older release than the live one",
       {{{"mods", "game"}, {}}, {{"game"}, {}}, {{"mods/m1.bin", "game"}, {}}},
       "na versão 1 (releases/000001-1.json)"},
      {"folders that stay folders",
       {{{"mods/a", "game"}, {"saves"}}, {{"mods/b", "mods/c/d", "saves/x", "game"}, {}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mirror is cleared once per case and not per version, as the releases of a case have to
    // pile up in it.
    fs::remove_all(out_);
    for (size_t v = 0; v < c.versions.size(); ++v) {
      // The source starts empty for each version; a file "mods" left from one would stand in the
      // way of creating "mods/m1.bin" for the next.
      fs::remove_all(src_);
      fs::create_directories(src_);
      for (const std::string& f : c.versions[v].files) WriteFileText(src_ / f, f);
      Options o = PublishOptions();
      o.version = std::to_string(v + 1);
      // Each version lists "game", so the launch is never the reason for a refusal.
      o.launch = "game";
      o.dirs = c.versions[v].dirs;
      const bool last = v + 1 == c.versions.size();
      // Only the last publish may be refused, so only then is the mirror's content recorded for
      // the comparison.
      const auto before = last ? test::ReadFolder(out_) : test::FolderContents{};
      auto summary = Publish(plat::Context::Background(), o);
      // The earlier versions have to succeed, as they are the releases the last one is compared
      // with.
      if (!last || c.want.empty()) {
        ASSERT_TRUE(summary.has_value()) << summary.error()->Message();
        continue;
      }
      ASSERT_FALSE(summary.has_value());
      EXPECT_THAT(summary.error()->Message(), HasSubstr(c.want));
      // The whole mirror is compared, so a stray object or release file counts as a change just as
      // a new manifest does.
      EXPECT_TRUE(test::ReadFolder(out_) == before);
    }
  }
}

// Without a launch the live release's is kept; it is never guessed.
TEST_F(PublishTest, LaunchComesFromTheLiveReleaseWhenNotGiven) {
  WriteFileText(src_ / "Game.app/Contents/MacOS/Game", "exe");
  WriteFileText(src_ / "Game.app/Contents/Info.plist", "plist");
  WriteFileText(src_ / "data/a.bin", "a");
  // Publishes the current source with the given launch; an empty string stands for none given.
  auto publish = [&](const std::string& launch) {
    Options o = PublishOptions();
    o.launch = launch;
    return Publish(plat::Context::Background(), o);
  };
  // The launch of the manifest now being served. It uses EXPECT because the ASSERT macros return
  // without a value, which a lambda returning a string cannot do; on failure it gives "".
  auto live_launch = [&] {
    auto m = manifest::Open(ReadFileText(out_ / "manifest.json"), {pub_}, false);
    EXPECT_TRUE(m.has_value()) << m.error()->Message();
    return m ? m->Launch : "";
  };
  ASSERT_TRUE(publish("Game.app/Contents/MacOS/Game").has_value());
  // Nothing else changes between these publishes, so the launch read afterwards can only have come
  // from the release before.
  ASSERT_TRUE(publish("").has_value());
  EXPECT_EQ(live_launch(), "Game.app/Contents/MacOS/Game");
  ASSERT_TRUE(publish("Game.app").has_value());  // a folder of published files
  ASSERT_TRUE(publish("").has_value());
  EXPECT_EQ(live_launch(), "Game.app");

  // The live launch must still be published: a maker who renamed the
  // program must say which file the Mac app opens now.
  fs::rename(src_ / "Game.app", src_ / "Jogo.app");
  // Kept to show that the refusal leaves the served manifest as it was, byte for byte.
  const std::string served = ReadFileText(out_ / "manifest.json");
  auto gone = publish("");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error()->Message(),
            "sem -launch, o arquivo a abrir seria o da versão publicada, \"Game.app\", que não "
            "está mais entre os arquivos: diga qual é com -launch");
  EXPECT_EQ(ReadFileText(out_ / "manifest.json"), served);
  // Naming the new launch is all it takes to publish again.
  ASSERT_TRUE(publish("Jogo.app").has_value());

  // A live manifest this key did not sign gives no launch.
  ASSERT_TRUE(GenerateKeyFile((dir_ / "other.key").string()).has_value());
  // This publish replaces the live manifest with one signed by another key. It is accepted because
  // PublishOptions() names a launch, so none has to be taken from the old release.
  Options other = PublishOptions();
  other.seed = *ReadKeyFile((dir_ / "other.key").string());
  auto foreign = Publish(plat::Context::Background(), other);
  ASSERT_TRUE(foreign.has_value()) << foreign.error()->Message();
  // Signed with the fixture's key again. The live manifest now fails the signature check, and its
  // launch must not be used even though the text could be read.
  auto refused = publish("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()->Message(),
            "sem -launch, o arquivo a abrir vem da versão publicada, mas " +
                (out_ / "manifest.json").string() +
                " não pôde ser lida: assinatura da lista de arquivos não confere");
}

TEST(MachineJunkTest, NamesOfTheMakersMachine) {
  // Upper and lower case are the same for .DS_Store, Thumbs.db and desktop.ini, and a leading "._"
  // is enough, whatever follows it, even nothing.
  for (const char* name :
       {".DS_Store", ".ds_store", "._Game", "._", "._x/", ".Spotlight-V100", ".Trashes",
        ".fseventsd", "Thumbs.db", "THUMBS.DB", "desktop.ini", "Desktop.ini"}) {
    EXPECT_TRUE(IsMachineJunk(name)) << name;
  }
  // Near misses, which may be a game's own files: something before or after a known name, a
  // shortened one, "_." in place of "._", and the empty name.
  for (const char* name : {"DS_Store", "a.DS_Store", ".DS_Store.bak", "_.x", "Thumbs.db2", "thumbs",
                           "desktop.ini.txt", ".Trash", ".fseventsd2", ""}) {
    EXPECT_FALSE(IsMachineJunk(name)) << name;
  }
}

// The maker's machine's own files are left out with whatever is under them,
// counted in one line, and published only when asked.
TEST_F(PublishTest, MachineJunkIsLeftOutAndCounted) {
  // Two of these only resemble junk, thumbs.dbx and _.DS_Store, and have to be published.
  const std::vector<std::string> game = {"Game.app/Contents/MacOS/Game", "data/thumbs.dbx",
                                         "data/_.DS_Store", "data/a.bin"};
  // Six files and three folders with a file inside, which makes nine entries left out.
  const std::vector<std::string> junk = {".DS_Store",
                                         "data/.DS_Store",
                                         "data/._a.bin",
                                         "._Game.app",
                                         "data/Thumbs.db",
                                         "Game.app/DESKTOP.INI",
                                         ".Spotlight-V100/Store-V2/x/store.db",
                                         ".Trashes/501/old.bin",
                                         ".fseventsd/0000000000a1b2c3"};
  for (const std::string& f : game) WriteFileText(src_ / f, f);
  for (const std::string& f : junk) WriteFileText(src_ / f, "junk");
  auto summary = Publish(plat::Context::Background(), PublishOptions());
  ASSERT_TRUE(summary.has_value()) << summary.error()->Message();
  std::vector<std::string> published;
  for (const manifest::File& f : summary->manifest.Files) published.push_back(f.Path);
  // The manifest lists its files sorted by path, so the expected list is sorted before the two are
  // compared.
  std::vector<std::string> want = game;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(published, want);
  EXPECT_EQ(summary->junk, 9);  // a folder counts once, its contents are not read
  // Junk has a count of its own and is not mixed with the links and other special files in
  // `skipped`.
  EXPECT_EQ(summary->skipped, 0);
  EXPECT_EQ(JunkLine(*summary),
            "9 arquivos de sistema do Mac ou do Windows (.DS_Store, ._*, Thumbs.db...) ficaram "
            "de fora (-system-files publica esses arquivos)");

  Options all = PublishOptions();
  all.machine_junk = true;
  summary = Publish(plat::Context::Background(), all);
  ASSERT_TRUE(summary.has_value()) << summary.error()->Message();
  // With the option on, the four game files and the nine others are published, including those
  // inside the three folders.
  EXPECT_EQ(summary->files, static_cast<int64_t>(game.size() + junk.size()));
  EXPECT_EQ(summary->junk, 0);
  EXPECT_EQ(JunkLine(*summary), "");

  // Removes the files but not the folders that held them: the three system folders stay and are
  // still counted, by name and not by content.
  for (const std::string& f : junk) fs::remove(src_ / f);
  summary = Publish(plat::Context::Background(), PublishOptions());
  ASSERT_TRUE(summary.has_value()) << summary.error()->Message();
  EXPECT_EQ(summary->junk, 3);  // the three folders, now empty
  fs::remove_all(src_ / ".Spotlight-V100");
  fs::remove_all(src_ / ".Trashes");
  // Only .fseventsd is left, and a count of one puts the whole sentence in the singular.
  summary = Publish(plat::Context::Background(), PublishOptions());
  ASSERT_TRUE(summary.has_value()) << summary.error()->Message();
  EXPECT_EQ(JunkLine(*summary),
            "1 arquivo de sistema do Mac ou do Windows (.DS_Store, ._*, Thumbs.db...) ficou de "
            "fora (-system-files publica esses arquivos)");
}

// Each number in these lines picks its own singular or plural, so all are tried at 1 first and
// then at other values. Zero takes the plural: "0 bytes", "0 objetos gravados".
TEST(SummaryTextTest, OneIsSaidInTheSingular) {
  Summary s;
  s.manifest_path = "m/manifest.json";
  s.files = 1;
  s.bytes = 1;
  s.objects_written = 1;
  s.objects_kept = 1;
  s.skipped = 1;
  EXPECT_EQ(SummaryLine(s), "1 arquivo, 1 byte, 1 objeto gravado, 1 já presente: m/manifest.json");
  EXPECT_EQ(SkippedLine(s), "1 entrada que não é arquivo comum (link, etc.) ficou de fora");
  s.files = 2;
  s.bytes = 0;
  s.objects_written = 0;
  s.objects_kept = 3;
  s.skipped = 2;
  EXPECT_EQ(SummaryLine(s),
            "2 arquivos, 0 bytes, 0 objetos gravados, 3 já presentes: m/manifest.json");
  EXPECT_EQ(SkippedLine(s), "2 entradas que não são arquivos comuns (links, etc.) ficaram de fora");
  // With nothing skipped there is nothing to say, and the line is empty rather than a count of
  // zero.
  s.skipped = 0;
  EXPECT_EQ(SkippedLine(s), "");
}

TEST(EncodeBodyTest, OptionalMembersOmittedAndTextsRoundTrip) {
  manifest::Manifest m;
  m.Format = 1;
  // Holds what JSON must escape (quote, backslash, control characters) and a letter beyond ASCII,
  // which is to stay as it is.
  m.Version = "v \"1\" \\ \n\t\x01 é";
  m.ChunkSize = kChunk;
  m.Launch = "a";
  // A file of one piece has an empty chunk list, and Once and Exec are false, so none of the three
  // keys may appear in the body.
  m.Files = {{"a", 1, plat::Sha256Hex("x"), {}, false}};
  const std::string lean = EncodeBody(m);
  for (const char* key : {"minInstaller", "installerUrl", "redirect", "parallel", "shortcutName",
                          "braskState", "braskLastId", "dirs", "chunks", "once", "exec"}) {
    // The quotes are part of the search, so a key is not mistaken for the same letters inside
    // another word.
    EXPECT_EQ(lean.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  for (const char* key : {"format", "product", "version", "created", "mirrors", "chunkSize",
                          "launch", "files", "path", "size", "sha256"}) {
    // These keys are written even when their value was never set, as with the creation date and
    // the mirrors here.
    EXPECT_NE(lean.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  EXPECT_NE(lean.find(R"("version":"v \"1\" \\ \n\t\u0001 é")"), std::string::npos) << lean;
  auto parsed = manifest::Parse(lean);
  ASSERT_TRUE(parsed.has_value()) << parsed.error()->Message();
  EXPECT_EQ(parsed->Version, m.Version);

  m.MinInstaller = "1.2";
  m.InstallerURL = "https://x/";
  // A negative number must survive the round trip as well.
  m.Parallel = -1;
  m.ShortcutName = "Jogo";
  m.BraskState = "a";
  m.BraskLastID = 42;
  m.Dirs = {"d"};
  m.Mirrors = {"m1/", "m2/"};
  // kChunk + 1 bytes are two pieces, which agrees with the two hashes in the list.
  m.Files = {{"a",
              kChunk + 1,
              plat::Sha256Hex("x"),
              {plat::Sha256Hex("1"), plat::Sha256Hex("2")},
              true,
              true}};
  auto full = manifest::Parse(EncodeBody(m));
  ASSERT_TRUE(full.has_value()) << full.error()->Message();
  EXPECT_EQ(full->MinInstaller, "1.2");
  EXPECT_EQ(full->InstallerURL, "https://x/");
  EXPECT_EQ(full->Parallel, -1);
  EXPECT_EQ(full->ShortcutName, "Jogo");
  EXPECT_EQ(full->BraskLastID, 42);
  EXPECT_THAT(full->Dirs, ElementsAre("d"));
  EXPECT_THAT(full->Mirrors, ElementsAre("m1/", "m2/"));
  ASSERT_EQ(full->Files.size(), 1u);
  EXPECT_EQ(full->Files[0].Chunks, m.Files[0].Chunks);
  EXPECT_TRUE(full->Files[0].Once);
  EXPECT_TRUE(full->Files[0].Exec);
}

// Runs the command with `args`; returns its exit status and standard output
// (with its standard error too when `with_errors`).
std::pair<int, std::string> RunCommand(const std::string& args, bool with_errors = false) {
  const std::string cmd =
      std::string(QM_PUBLISH_BIN) + " " + args + (with_errors ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
  const int status = pipe ? ::pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The command waits for whoever holds the mirror in its way (here the test,
// holding the lock as a prune or a publish would) and says so once; it
// goes on when the lock is let go.
TEST_F(PublishTest, CommandWaitsForTheMirrorsLockAndSaysSo) {
  WriteFileText(src_ / "a", "x");
  // The mirror must exist before its folder can be locked, and the prune needs a release to read.
  ASSERT_TRUE(Publish(plat::Context::Background(), PublishOptions()).has_value());
  const std::string key = (dir_ / "key").string();
  struct Case {
    const char* name;
    plat::LockMode held;  // as a prune (exclusive) or a publish (shared) holds it
    std::vector<std::string> args;
  };
  // The two modes exclude each other in either direction. The held lock is shared in the second
  // case, so the prune waits only because it asks for an exclusive one.
  const std::vector<Case> cases = {
      {"a publish behind a prune",
       plat::LockMode::kExclusive,
       {"-src", src_.string(), "-out", out_.string(), "-key", key, "-version", "2", "-launch",
        "a"}},
      {"a prune behind a publish",
       plat::LockMode::kShared,
       {"-prune", "-out", out_.string(), "-key", key}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string live = ReadFileText(out_ / "manifest.json");
    // Taken before the child starts; otherwise the child might be through before there was
    // anything to wait for.
    auto lock = plat::LockFolderWaiting(out_.string(), c.held);
    ASSERT_TRUE(lock.has_value());
    test::ChildProcess child(QM_PUBLISH_BIN, c.args);
    // Once the message has arrived the child is known to be waiting, so the manifest read next
    // shows that it had changed nothing by then.
    ASSERT_TRUE(child.WaitForError("esperando outra publicação ou limpeza deste espelho\n",
                                   std::chrono::seconds(60)))
        << child.ErrorSoFar();
    EXPECT_EQ(ReadFileText(out_ / "manifest.json"), live);
    (void)lock->Close();
    const test::ChildResult done = child.Wait();
    EXPECT_EQ(done.status, 0) << done.err;
    // The whole of standard error is compared, so a second notice or a stray warning fails the
    // test.
    EXPECT_EQ(done.err, "  esperando outra publicação ou limpeza deste espelho\n");
  }
  // The publish did its work after the wait, and the prune that followed left the live manifest
  // alone.
  EXPECT_THAT(ReadFileText(out_ / "manifest.json"), HasSubstr("\"version\":\"2\""));
}

TEST_F(PublishTest, CommandLine) {
  const std::string key = (dir_ / "cmd.key").string();
  auto [keygen_status, printed] = RunCommand("-keygen " + key);
  ASSERT_EQ(keygen_status, 0);
  ASSERT_EQ(printed.size(), 45u);  // 44 characters and a line feed
  const std::string pub = printed.substr(0, 44);
  EXPECT_EQ(ModeOf(key), 0600u);
  // The first 44 characters of the key file must not be printed. A line end after them is left out
  // of the search, as it could hide a match.
  EXPECT_EQ(printed.find(ReadFileText(key).substr(0, 44)), std::string::npos);

  // 70000 bytes are one piece of 65536 and one of 4464. With the one byte of the state that makes
  // the 70001 bytes of the summary, the Finder's file not being counted.
  WriteFileText(src_ / "bin/game", Pattern(70000, 9));
  WriteFileText(src_ / "state", "s");
  WriteFileText(src_ / "bin/.DS_Store", "finder");
  const std::string folders = "-src " + src_.string() + " -out " + out_.string() + " -key " + key;
  // Standard error is included, so the comparison below shows that the refusal is the only thing
  // printed.
  auto [first_status, first] = RunCommand(folders, true);
  EXPECT_EQ(first_status, 1);
  EXPECT_EQ(first,
            "qminstall-publish: -launch é obrigatório na primeira publicação: diz qual arquivo o "
            "app do Mac abre, e ainda não há versão publicada de onde tirá-lo\n");
  auto [status, line] = RunCommand(folders + " -chunk 65536 -version 3.1 -state state -dirs a,b " +
                                       "-once state -mirrors x/,y/ -parallel 2 -launch bin/game",
                                   true);
  ASSERT_EQ(status, 0);
  EXPECT_THAT(line, HasSubstr("\n2 arquivos, 70001 bytes"));
  // The line on what was left out comes first, and the summary starts on a line of its own after
  // it.
  EXPECT_THAT(line, ::testing::StartsWith("  1 arquivo de sistema do Mac ou do Windows"));
  EXPECT_THAT(line, HasSubstr((out_ / "manifest.json").string()));
  auto m = manifest::Open(ReadFileText(out_ / "manifest.json"), {pub}, false);
  ASSERT_TRUE(m.has_value()) << m.error()->Message();
  EXPECT_EQ(m->Version, "3.1");
  EXPECT_EQ(m->Launch, "bin/game");
  EXPECT_THAT(m->Dirs, ElementsAre("a", "b"));
  EXPECT_THAT(m->Mirrors, ElementsAre("x/", "y/"));
  EXPECT_EQ(m->Parallel, 2);
  ASSERT_EQ(m->Files.size(), 2u);
  // Files are sorted by path: index 0 is bin/game with its two pieces, index 1 is the state.
  EXPECT_EQ(m->Files[0].Chunks.size(), 2u);
  EXPECT_TRUE(m->Files[1].Once);

  // A command line that is wrong or incomplete exits with 2, a request for help with 0, and a
  // publish that fails at its work, here for want of the key file, with 1.
  EXPECT_EQ(RunCommand("-src " + src_.string()).first, 2);
  EXPECT_EQ(RunCommand("-bogus").first, 2);
  EXPECT_EQ(RunCommand("-h").first, 0);
  EXPECT_EQ(RunCommand("-src " + src_.string() + " -out " + out_.string() + " -key " +
                       (dir_ / "missing.key").string())
                .first,
            1);
}

TEST_F(PublishTest, CommandLineUpdateSizesAndPrune) {
  const std::string key = (dir_ / "cmd.key").string();
  auto [keygen_status, printed] = RunCommand("-keygen " + key);
  ASSERT_EQ(keygen_status, 0);
  const std::string pub = printed.substr(0, 44);
  const std::string publish = "-src " + src_.string() + " -out " + out_.string() + " -key " + key +
                              " -chunk 65536 -state state -launch big.bin";
  // Three pieces and a tiny state. The later steps change one byte, so each size printed below can
  // be worked out by hand.
  WriteFileText(src_ / "big.bin", Pattern(3 * kChunk, 1));
  WriteFileText(src_ / "state", "s1");
  auto [first_status, first] = RunCommand(publish + " -version 1.0");
  ASSERT_EQ(first_status, 0);
  EXPECT_THAT(first, Not(HasSubstr("de ")));  // no earlier release

  std::string big = ReadFileText(src_ / "big.bin");
  // Byte 5 is in the first piece, so a single piece of 64 KB differs between 1.0 and 2.0.
  big[5] ^= 1;
  WriteFileText(src_ / "big.bin", big);
  auto [second_status, second] = RunCommand(publish + " -version 2.0");
  ASSERT_EQ(second_status, 0);
  // One piece and the state file (2 bytes) come down; both files are rewritten.
  EXPECT_THAT(second, HasSubstr("\nde 1.0: 64 KB a baixar, 2 arquivos regravados\n"));
  // The source has not changed since 2.0, so nothing is to be fetched, not even the state. With
  // -versions 1 only the release just before is compared, which leaves out 1.0.
  auto [third_status, third] = RunCommand(publish + " -version 3.0 -versions 1");
  ASSERT_EQ(third_status, 0);
  EXPECT_THAT(third, HasSubstr("\nde 2.0: 0 B a baixar, 0 arquivos regravados\n"));
  EXPECT_THAT(third, Not(HasSubstr("de 1.0")));
  // -versions 0 turns the comparison off, though there are three earlier releases.
  auto [quiet_status, quiet] = RunCommand(publish + " -version 4.0 -versions 0");
  ASSERT_EQ(quiet_status, 0);
  EXPECT_THAT(quiet, Not(HasSubstr("de ")));

  // -keep 1 keeps the live 4.0 and one release before it, 3.0. The first
  // piece of 1.0 is used by neither; the state file never changed.
  const std::string prune = "-prune -out " + out_.string() + " -keep 1 -grace 0";
  // A dry run needs only the public key and must remove nothing: the real prune after it still
  // finds the same object.
  auto [dry_status, dry] = RunCommand(prune + " -pub " + pub + " -dry-run");
  ASSERT_EQ(dry_status, 0);
  EXPECT_EQ(dry, "1 objeto seria removido, 64 KB\n");
  auto [pruned_status, pruned] = RunCommand(prune + " -key " + key);
  ASSERT_EQ(pruned_status, 0);
  EXPECT_EQ(pruned, "1 objeto removido, 64 KB liberados\n");
  std::vector<std::string> releases;
  // The files of releases 1.0 and 2.0 are gone as well. Dropping 2.0 freed no object, as its
  // pieces are those of 3.0.
  for (const auto& e : fs::directory_iterator(out_ / "releases")) {
    releases.push_back(e.path().filename().string());
  }
  std::sort(releases.begin(), releases.end());
  EXPECT_THAT(releases, ElementsAre("000003-3.0.json", "000004-4.0.json"));
  // A second prune finds nothing more to remove, and -grace is accepted a second time, now with a
  // unit.
  EXPECT_EQ(RunCommand(prune + " -key " + key + " -grace 1d").second,
            "0 objetos removidos, 0 B liberados\n");

  EXPECT_EQ(RunCommand(prune).first, 2);  // no key
  // A value the command refuses is named in one line, without the listing.
  for (const auto& [option, said] : std::vector<std::pair<std::string, std::string>>{
           {" -grace 1x",
            "valor inválido para -grace: \"1x\" (use por exemplo 1d, 12h, 1h30m, "
            "90m, 45s ou 0)\n"},
           {" -grace 1.5h", "valor inválido para -grace: \"1.5h\""},
           {" -keep -1", "valor inválido para -keep: \"-1\" (0 ou mais)\n"}}) {
    // These messages go to standard error, so it is included. Counting the line feeds shows that
    // the list of options was not printed after the message.
    auto [bad_status, bad] = RunCommand(prune + " -pub " + pub + option, true);
    EXPECT_EQ(bad_status, 2) << option;
    EXPECT_THAT(bad, ::testing::StartsWith("qminstall-publish: " + said)) << option;
    EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 1) << bad;
  }
  // pub_ is a well-formed key, but the mirror was signed with cmd.key. That is a failure at work
  // and not in the command line, so the status is 1, with nothing on standard output.
  auto [other_status, other] = RunCommand(prune + " -pub " + pub_);  // not the mirror's key
  EXPECT_EQ(other_status, 1);
  EXPECT_EQ(other, "");
}

// The two numbers of an update line, and of the installer's closing line.
struct Numbers {
  // Kept as the text that was printed, so the unit and the rounding of the two programs have to
  // agree as well.
  std::string size, files;
  bool operator==(const Numbers&) const = default;
};
// googletest finds this function by the type of its argument and uses it to show the values when a
// comparison fails.
void PrintTo(const Numbers& n, std::ostream* os) { *os << n.size << ", " << n.files << " files"; }

// Takes the size from the first group of `line` and the file count from the second. Without a
// match both are empty, and two failed matches would compare equal, so the caller has to check for
// that.
Numbers FromLine(const std::string& out, const std::regex& line) {
  std::smatch m;
  if (!std::regex_search(out, m, line)) return {};
  return {m[1], m[2]};
}

TEST_F(PublishTest, UpdateLineMatchesTheInstallersClosingLine) {
  const std::string key = (dir_ / "cmd.key").string();
  const std::string pub = RunCommand("-keygen " + key).second.substr(0, 44);
  const std::string publish = "-src " + src_.string() + " -out " + out_.string() + " -key " + key +
                              " -chunk 65536 -state state -once cfg -launch big.bin";
  // Five full pieces and a sixth of 3 bytes, a short end that the larger 2.0 has to replace.
  WriteFileText(src_ / "big.bin", Pattern(5 * kChunk + 3, 1));
  WriteFileText(src_ / "gone.txt", "removed in 2.0");
  WriteFileText(src_ / "cfg", "a=1");
  WriteFileText(src_ / "state", Pattern(5000, 2));
  ASSERT_EQ(RunCommand(publish + " -version 1.0").first, 0);

  // Serves the mirror folder itself, so the same address offers 1.0 now and 2.0 after the second
  // publish.
  test::FaultServer server(out_);
  // The proxy variables are removed from the installer's environment, as a proxy could not be
  // relied on to reach the test's own server.
  const std::string install = std::string("env -u http_proxy -u HTTP_PROXY ") + QM_CLI_BIN +
                              " -manifest " + server.URL("/manifest.json") + " -pub " + pub +
                              " -dir " + (dir_ / "game").string() + " 2>/dev/null";
  // The same command each time: the first run installs into an empty place, the second finds the
  // 1.0 installation there and updates it.
  auto run_installer = [&] {
    FILE* pipe = ::popen(install.c_str(), "r");
    std::string out;
    char buf[256];
    while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
    EXPECT_EQ(pipe ? ::pclose(pipe) : -1, 0);
    return out;
  };
  // Must run before the source changes, since the prediction is for an installation of 1.0.
  run_installer();

  std::string big = ReadFileText(src_ / "big.bin");
  // This is the first byte of the fourth piece. The text added next makes the file 427683 bytes
  // long, so the old short sixth piece is replaced and a seventh appears, while the first three
  // pieces and the fifth stay the same.
  big[3 * kChunk] ^= 1;
  big += Pattern(100000, 3);
  WriteFileText(src_ / "big.bin", big);
  // A removed file, a new one in a new folder and a changed file marked -once: both programs have
  // to treat each of them alike for the numbers to agree.
  fs::remove(src_ / "gone.txt");
  WriteFileText(src_ / "new/added.bin", Pattern(70000, 4));
  WriteFileText(src_ / "cfg", "a=2");
  auto [status, printed] = RunCommand(publish + " -version 2.0");
  ASSERT_EQ(status, 0);
  // What the publisher says an update from 1.0 will cost, read from its output before the
  // installer runs.
  const Numbers predicted =
      FromLine(printed, std::regex("\nde 1\\.0: (.+) a baixar, (\\d+) arquivos? regravados?\n"));
  const Numbers done =
      FromLine(run_installer(), std::regex("pronto: (.+) baixados, (\\d+) arquivos regravados de"));
  // Rules out the empty agreement of two lines that were not found, and the next check that of an
  // update with nothing to do.
  EXPECT_FALSE(predicted.files.empty()) << printed;
  EXPECT_NE(predicted.files, "0");
  EXPECT_EQ(predicted, done);
}

}  // namespace
}  // namespace qm::publish
