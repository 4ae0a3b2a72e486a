// Whole installs into folders that others have touched: pipes, sockets and
// devices where files belong, links planted at the names of temporary
// files, a folder the owner linked elsewhere, a second run on a folder in
// use, files that must survive a power cut, and finishing steps that fail.
// Against a real mirror on 127.0.0.1 and a real folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "core/install/install.h"
#include "core/install/internal.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "tests/install/install_test_util.h"
#include "tests/support/fault_server.h"
#include "tests/support/folder_contents.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"
#include "tests/support/sync_recorder.h"

namespace qm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::MirrorSpec;
using test::ReadFileText;
using test::WriteFileText;
using test_util::OpenFdsUnder;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

MirrorSpec Layout() {
  MirrorSpec layout;
  layout.files = {{"data/a.pak", Bytes(70000, 1)},
                  {"cfg/user.cfg", Bytes(300, 2), /*once=*/true},
                  {"readme.txt", Bytes(400, 3)},
                  {"brask/state.ini", Bytes(120, 4)}};
  layout.brask_state = "brask/state.ini";
  return layout;
}

// A mirror over HTTP, the installation folder and a place outside it.
struct GuardedSite : test_util::ServedGame {
  fs::path outside;
  std::function<void(const Progress&)> onReport;
  std::vector<Progress> reports;

  explicit GuardedSite(MirrorSpec s = Layout()) : ServedGame(std::move(s)) {
    outside = root.path() / "outside";
    fs::create_directories(outside);
    WriteFileText(outside / "precious", "not the game's");
  }

  Options Opts() {
    Options opts;
    opts.Dir = game.string();
    opts.Loaded = std::make_shared<const fetch::Loaded>(loaded);
    opts.Progress = [this](const Progress& p) {
      reports.push_back(p);
      if (onReport) onReport(p);
    };
    return opts;
  }

  plat::Expected<Result> Run() { return Install(plat::Context::Background(), Opts()); }

  void ExpectAllInPlace() const {
    for (const auto& f : layout.files) EXPECT_EQ(ReadFileText(game / f.path), f.content) << f.path;
    for (const auto& e : fs::recursive_directory_iterator(game)) {
      EXPECT_NE(e.path().extension(), ".qmdl") << e.path();
    }
  }
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(ReadFileText(outside / "precious"), "not the game's");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
};

void MakeSocket(const fs::path& at, std::vector<int>& keep) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(at.string().size(), sizeof addr.sun_path);
  at.string().copy(addr.sun_path, at.string().size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  keep.push_back(s);
}

// Something that is no regular file stands where a listed file (or its
// temporary file) belongs. The run never blocks on it and never reads or
// writes through it: the entry is replaced like a damaged file.
struct OddCase {
  std::string name;
  std::string file;  // the manifest path concerned
  std::function<void(GuardedSite&, std::vector<int>& sockets)> plant;
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

class OddEntryTest : public ::testing::TestWithParam<OddCase> {};

TEST_P(OddEntryTest, IsReplacedWithoutBlocking) {
  const OddCase& c = GetParam();
  GuardedSite site;
  site.InstallAllLocally();
  fs::remove(site.game / c.file);
  std::vector<int> sockets;
  c.plant(site, sockets);

  auto running = std::async(std::launch::async, [&] { return site.Run(); });
  if (running.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the install blocks on the odd entry";
    for (const auto& e : fs::recursive_directory_iterator(site.game)) {  // let it go
      if (e.is_fifo()) ::close(::open(e.path().c_str(), O_RDWR | O_NONBLOCK));
    }
  }
  auto r = running.get();
  for (int s : sockets) ::close(s);
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  site.ExpectAllInPlace();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(site.game / c.file)));
  EXPECT_THAT(r->Rewritten, Contains(c.file));
  site.ExpectOutsideUntouched();

  // The next run finds nothing to do.
  auto again = site.Run();
  ASSERT_TRUE(again);
  EXPECT_THAT(again->Rewritten, IsEmpty());
}

void Fifo(const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OddEntryTest,
    ::testing::Values(
        OddCase{"FifoForAFile", "data/a.pak",
                [](GuardedSite& s, auto&) { Fifo(s.game / "data/a.pak"); }},
        OddCase{"FifoForAFileMarkedOnce", "cfg/user.cfg",
                [](GuardedSite& s, auto&) { Fifo(s.game / "cfg/user.cfg"); }},
        OddCase{"FifoForTheStateFile", "brask/state.ini",
                [](GuardedSite& s, auto&) { Fifo(s.game / "brask/state.ini"); }},
        OddCase{"SocketForAFile", "readme.txt",
                [](GuardedSite& s, auto& keep) { MakeSocket(s.game / "readme.txt", keep); }},
        OddCase{
            "LinkToADeviceForAFile", "readme.txt",
            [](GuardedSite& s, auto&) { fs::create_symlink("/dev/zero", s.game / "readme.txt"); }},
        OddCase{"FifoForATemporaryFile", "data/a.pak",
                [](GuardedSite& s, auto&) { Fifo(s.game / "data/a.pak.qmdl"); }},
        OddCase{"LinkForATemporaryFile", "data/a.pak",
                [](GuardedSite& s, auto&) {
                  // A link to a file that already holds the right first piece:
                  // neither read as earlier work nor written through.
                  WriteFileText(s.outside / "precious", "not the game's");
                  fs::create_symlink(s.outside / "precious", s.game / "data/a.pak.qmdl");
                }},
        OddCase{"LinkForTheStateFilesTemporary", "brask/state.ini",
                [](GuardedSite& s, auto&) {
                  fs::create_symlink(s.outside / "precious", s.game / "brask/state.ini.qmdl");
                }}),
    [](const auto& info) { return info.param.name; });

TEST(FolderSafety, ACompleteTemporaryFileBehindALinkIsNotTakenOver) {
  GuardedSite site;
  site.InstallAllLocally();
  const std::string content = ReadFileText(site.game / "readme.txt");
  fs::remove(site.game / "readme.txt");
  WriteFileText(site.outside / "readme.copy", content);
  fs::create_symlink(site.outside / "readme.copy", site.game / "readme.txt.qmdl");

  auto r = site.Run();
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  site.ExpectAllInPlace();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(site.game / "readme.txt")));
  EXPECT_EQ(ReadFileText(site.outside / "readme.copy"), content);
  EXPECT_EQ(site.server->Count("/" + manifest::ObjectPath(site.loaded.M.Files[2].SHA256)), 1)
      << "downloaded, not moved in from outside";
}

TEST(FolderSafety, FoldersTheOwnerLinkedElsewhereKeepWorking) {
  GuardedSite site;
  fs::create_directories(site.root.path() / "bigdisk/data");
  fs::create_directories(site.game);
  fs::create_symlink(site.root.path() / "bigdisk/data", site.game / "data");

  auto r = site.Run();
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  EXPECT_TRUE(fs::is_symlink(site.game / "data"));
  EXPECT_EQ(ReadFileText(site.root.path() / "bigdisk/data/a.pak"), site.layout.files[0].content);
  site.ExpectAllInPlace();

  // Repaired in place through the link, too.
  std::string damaged = site.layout.files[0].content;
  damaged[100] ^= 1;
  WriteFileText(site.root.path() / "bigdisk/data/a.pak", damaged);
  auto again = site.Run();
  ASSERT_TRUE(again) << plat::MessageOf(again.error());
  EXPECT_THAT(again->Rewritten, ElementsAre("data/a.pak", "brask/state.ini"));
  site.ExpectAllInPlace();
}

TEST(FolderSafety, ASecondRunOnAFolderInUseFailsAndChangesNothing) {
  GuardedSite site;
  site.InstallAllLocally();
  WriteFileText(site.game / "readme.txt", "damaged");
  fs::remove(site.game / "data/a.pak");
  WriteFileText(site.game / "data/a.pak.qmdl", "partial");
  const test::FolderContents before = test::ReadFolder(site.game);

  auto first = plat::LockFolder(site.game.string());  // the run that works on it
  ASSERT_TRUE(first) << plat::MessageOf(first.error());
  auto r = site.Run();
  ASSERT_FALSE(r);
  auto busy = plat::As<ErrFolderBusy>(r.error());
  ASSERT_TRUE(busy) << plat::MessageOf(r.error());
  EXPECT_EQ(plat::MessageOf(r.error()), "pasta em uso por outra instalação: " + site.game.string());
  EXPECT_EQ(test::ReadFolder(site.game), before);
  EXPECT_THAT(site.reports, IsEmpty());
  EXPECT_THAT(site.server->Requests(), IsEmpty());

  (void)first->Close();  // that run ends
  auto later = site.Run();
  ASSERT_TRUE(later) << plat::MessageOf(later.error());
  site.ExpectAllInPlace();
}

// Runs the install and expects the file marked once, then the patcher's
// state file, each synced before its rename and its folder synced after.
void ExpectSyncedAroundTheirRename(GuardedSite& site) {
  test::SyncRecorder syncs;
  auto r = site.Run();
  ASSERT_TRUE(r) << plat::MessageOf(r.error());
  site.ExpectAllInPlace();
  const std::string g = site.game.string();
  EXPECT_THAT(syncs.Names(), ElementsAre(g + "/cfg/user.cfg.qmdl", g + "/cfg",
                                         g + "/brask/state.ini.qmdl", g + "/brask"));
}

// Files marked once and the patcher's state file are never verified again
// once present: their data is synced before the rename into place and
// their folder after. Other files are verified on every run.
TEST(FolderSafety, FilesNeverVerifiedAgainAreSyncedAroundTheirRename) {
  GuardedSite site;
  ExpectSyncedAroundTheirRename(site);
}

TEST(FolderSafety, ACompleteTemporaryFileMarkedOnceIsSyncedWhenMovedIntoPlace) {
  GuardedSite site;
  site.InstallAllLocally();
  fs::remove(site.game / "cfg/user.cfg");
  WriteFileText(site.game / "cfg/user.cfg.qmdl", site.layout.files[1].content + "tail");
  // Cut to its size before the sync, then the state file, restored because
  // another file changed.
  ASSERT_NO_FATAL_FAILURE(ExpectSyncedAroundTheirRename(site));
  EXPECT_THAT(site.server->Requests().size(), 1u);
}

// The folder is moved away while the run works (when it starts finishing),
// and another may be made at its path (a second run then locks that one).
// The run fails before it renames anything into the folder now at the path,
// and never reports success for it.
struct MovedCase {
  std::string name;
  bool installedBefore;  // the folder was complete but for the state file
  bool replaced;         // another folder is made at the path
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class MovedFolderTest : public ::testing::TestWithParam<MovedCase> {};

TEST_P(MovedFolderTest, TheRunFailsAndLeavesTheNewFolderAlone) {
  const MovedCase& c = GetParam();
  GuardedSite site;
  if (c.installedBefore) {
    site.InstallAllLocally();
    fs::remove(site.game / "brask/state.ini");
  }
  const fs::path moved = site.root.path() / "moved";
  site.onReport = [&](const Progress& p) {
    if (p.Phase != PhaseFinish) return;
    fs::rename(site.game, moved);
    if (c.replaced) WriteFileText(site.game / "readme.txt", "another run's");
  };
  auto r = site.Run();
  ASSERT_FALSE(r.has_value());
  auto why = plat::As<ErrFolderMoved>(r.error());
  ASSERT_TRUE(why) << plat::MessageOf(r.error());
  EXPECT_EQ(why->Message(),
            "a pasta " + site.game.string() + " foi movida ou trocada durante a instalação");
  for (const Progress& p : site.reports) EXPECT_NE(p.Phase, PhaseDone);
  if (c.replaced) {
    std::vector<std::string> there;
    for (const auto& e : fs::recursive_directory_iterator(site.game)) {
      there.push_back(fs::relative(e.path(), site.game).string());
    }
    EXPECT_THAT(there, ElementsAre("readme.txt"));
    EXPECT_EQ(ReadFileText(site.game / "readme.txt"), "another run's");
  } else {
    EXPECT_FALSE(fs::exists(site.game));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedFolderTest,
                         ::testing::Values(MovedCase{"NewFolderReplaced", false, true},
                                           MovedCase{"NewFolderMovedAway", false, false},
                                           MovedCase{"OnlyTheStateToRestoreReplaced", true, true}),
                         [](const auto& info) { return info.param.name; });

// A finishing step that fails returns its error and leaves no descriptor
// open, whichever file it stopped at.
struct FinishFault {
  std::string name;
  std::function<void(const GuardedSite&)> atFinish;  // runs when PhaseFinish is reported
  std::string wantOp;
};

void PrintTo(const FinishFault& c, std::ostream* os) { *os << c.name; }

class FailedFinishTest : public ::testing::TestWithParam<FinishFault> {};

TEST_P(FailedFinishTest, ReturnsTheErrorAndLeavesNoHandleOpen) {
  const FinishFault& c = GetParam();
  GuardedSite site;
  site.onReport = [&](const Progress& p) {
    if (p.Phase == PhaseFinish) c.atFinish(site);
  };
  auto r = site.Run();
  ASSERT_FALSE(r);
  auto path = plat::As<plat::PathError>(r.error());
  auto link = plat::As<plat::LinkError>(r.error());
  EXPECT_EQ(path ? path->op() : link ? link->op() : "", c.wantOp) << plat::MessageOf(r.error());
  EXPECT_EQ(OpenFdsUnder(site.game), 0);
  EXPECT_NE(site.reports.back().Phase, PhaseDone);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedFinishTest,
    ::testing::Values(FinishFault{"RenameFails",
                                  [](const GuardedSite& s) {
                                    fs::create_directories(s.game / "data/a.pak/full");
                                  },
                                  "rename"},
                      FinishFault{"CuttingFails",
                                  [](const GuardedSite& s) {
                                    fs::remove(s.game / "data/a.pak.qmdl");
                                    fs::create_directory(s.game / "data/a.pak.qmdl");
                                  },
                                  "open"},
                      FinishFault{"LaterFileFails",
                                  [](const GuardedSite& s) {
                                    fs::create_directories(s.game / "readme.txt/full");
                                  },
                                  "rename"}),
    [](const auto& info) { return info.param.name; });

// Files in different folders are finished side by side, a folder's files
// in manifest order on one thread. A file that cannot be moved into place
// deep in a long first folder still wins over one that another thread met
// sooner in a later folder: the error is the first in manifest order. The
// files before it are in place, those after it in its folder are not, and
// the next run finishes them.
TEST(FolderSafety, TheFirstFileInManifestOrderThatCannotBeFinishedIsTheError) {
  MirrorSpec layout;
  for (int i = 0; i < 520; ++i) {  // enough files for two threads
    std::string n = std::to_string(i);
    n.insert(0, 3 - n.size(), '0');
    layout.files.push_back({"a/f" + n + ".bin", "content " + n});
  }
  layout.files.push_back({"z/b.bin", "z content"});
  GuardedSite site(layout);
  site.onReport = [&](const Progress& p) {
    if (p.Phase != PhaseFinish) return;
    fs::create_directories(site.game / "a/f300.bin/full");  // no rename replaces these
    fs::create_directories(site.game / "z/b.bin/full");
  };
  auto r = site.Run();
  ASSERT_FALSE(r);
  auto link = plat::As<plat::LinkError>(r.error());
  ASSERT_TRUE(link) << plat::MessageOf(r.error());
  EXPECT_EQ(link->new_path(), (site.game / "a/f300.bin").string()) << plat::MessageOf(r.error());
  EXPECT_EQ(ReadFileText(site.game / "a/f299.bin"), "content 299");
  EXPECT_TRUE(fs::exists(site.game / "a/f301.bin.qmdl"));
  EXPECT_FALSE(fs::exists(site.game / "a/f301.bin"));
  EXPECT_EQ(OpenFdsUnder(site.game), 0);

  fs::remove_all(site.game / "a/f300.bin");
  fs::remove_all(site.game / "z/b.bin");
  site.onReport = nullptr;
  auto again = site.Run();
  ASSERT_TRUE(again) << plat::MessageOf(again.error());
  EXPECT_EQ(again->Downloaded, 0);
  site.ExpectAllInPlace();
}

}  // namespace
}  // namespace qm::install
