// The file handle, the safe ways of opening files in a folder others may
// have touched, the replacement of a file through a temporary one, the sync
// calls and the folder lock, against a real temporary folder.
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "tests/support/sync_recorder.h"
#include "tests/support/temp_folder.h"

namespace qm::plat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BytesOf;

class FileTest : public test::TempFolderTest {
 protected:
  // A listening Unix socket at `rel`.
  void MakeSocket(std::string_view rel) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = P(rel);
    // The path must be strictly shorter than the array so that a terminating zero, already there
    // from the zeroed address, remains after the copy.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~FileTest() override {
    if (socket_ >= 0) ::close(socket_);
  }

  // -1 means that the test made no socket, and the destructor then closes nothing.
  int socket_ = -1;
};

// F_GETFD fails for a number that is not open. The answer is good only until something opens
// another file, because the system hands out freed numbers again.
bool IsOpenFd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(FileTest, HandleClosesItselfAndMovesOwnership) {
  Put("f", "abc");
  int fd = -1;
  {
    auto f = OpenRegular(P("f"), Access::kRead, Links::kRefuse);
    ASSERT_TRUE(f) << MessageOf(f.error());
    // Kept apart from the handle so that the descriptor can still be asked about once its owner is
    // gone.
    fd = f->fd();
    File moved = std::move(*f);
    // A moved-from handle must let go of the descriptor, or its destructor would close it under
    // the new owner.
    EXPECT_FALSE(f->IsOpen());
    EXPECT_EQ(moved.fd(), fd);
    EXPECT_EQ(moved.name(), P("f"));
    File assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(IsOpenFd(fd));
  }
  EXPECT_FALSE(IsOpenFd(fd)) << "the last owner closed it";

  auto f = OpenRegular(P("f"), Access::kRead, Links::kRefuse);
  ASSERT_TRUE(f);
  fd = f->fd();
  EXPECT_TRUE(f->Close());
  EXPECT_FALSE(IsOpenFd(fd));
  EXPECT_TRUE(f->Close()) << "closing twice is harmless";
}

TEST_F(FileTest, ReadsWritesAndCutsThroughTheHandle) {
  auto f = OpenRegular(P("new"), Access::kReadWriteCreate, Links::kRefuse);
  ASSERT_TRUE(f) << MessageOf(f.error());
  ASSERT_TRUE(f->WriteAt(BytesOf("hello world"), 0));
  // Changes one byte in the middle, so the size stays 11; cutting at 7 then leaves "hello W".
  ASSERT_TRUE(f->WriteAt(BytesOf("W"), 6));
  EXPECT_EQ(*f->Size(), 11);
  ASSERT_TRUE(f->Truncate(7));
  // Larger than the 7 bytes left in the file: the read must report the shorter count instead of
  // failing.
  std::string back(16, '\0');
  auto n = f->ReadAt(std::as_writable_bytes(std::span(back)), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(back.substr(0, *n), "hello W");
  EXPECT_TRUE(f->Sync());
  EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0) << "no flag the caller did not ask for";
}

// What OpenRegular makes of each kind of entry; none of them blocks.
TEST_F(FileTest, OpenRegularRefusesWhatIsNoRegularFile) {
  Put("file", "x");
  fs::create_symlink(P("file"), P("link"));
  // Tells the two refusals apart: followed, the link reaches a device, which is no regular file;
  // not followed, the link itself is refused with ELOOP.
  fs::create_symlink("/dev/null", P("device-link"));
  fs::create_directory(P("folder"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  MakeSocket("sock");
  struct Case {
    std::string name;
    Access access;
    Links links;
    bool opens;
    Error cause;  // ErrNotRegular, or null for an errno
    int errnum;   // when `cause` is null
  };
  const Case cases[] = {
      {"file", Access::kRead, Links::kRefuse, true, nullptr, 0},
      {"link", Access::kRead, Links::kFollow, true, nullptr, 0},
      {"link", Access::kReadWrite, Links::kRefuse, false, nullptr, ELOOP},
      {"missing", Access::kReadWrite, Links::kFollow, false, nullptr, ENOENT},
      {"folder", Access::kRead, Links::kFollow, false, ErrNotRegular, 0},
      {"fifo", Access::kRead, Links::kFollow, false, ErrNotRegular, 0},
      {"fifo", Access::kReadWrite, Links::kRefuse, false, ErrNotRegular, 0},
      {"fifo", Access::kReadWriteCreate, Links::kFollow, false, ErrNotRegular, 0},
      {"sock", Access::kRead, Links::kFollow, false, ErrNotRegular, 0},
      {"device-link", Access::kRead, Links::kFollow, false, ErrNotRegular, 0},
      {"device-link", Access::kReadWrite, Links::kRefuse, false, nullptr, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.links == Links::kRefuse ? " refusing links" : " following links"));
    // Opening a fifo can wait for its other end. On a thread of its own, such a wait becomes a
    // failure after five seconds instead of hanging the test run.
    auto opening =
        std::async(std::launch::async, [&] { return OpenRegular(P(c.name), c.access, c.links); });
    if (opening.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the open blocks";
      // Opening the fifo for reading and writing gives the stuck open the other end it waits for.
      // Without this the wait below would not end, nor would the destructor of the future, which
      // waits for its thread.
      int writer = ::open(P("fifo").c_str(), O_RDWR | O_NONBLOCK);  // lets it go
      opening.wait();
      ::close(writer);
      continue;
    }
    auto f = opening.get();
    ASSERT_EQ(f.has_value(), c.opens) << (f ? "" : MessageOf(f.error()));
    if (c.opens) continue;
    auto path_error = As<PathError>(f.error());
    ASSERT_TRUE(path_error);
    EXPECT_EQ(path_error->op(), "open");
    // The error must carry the path the caller gave, also where a link was followed to something
    // else.
    EXPECT_EQ(path_error->path(), P(c.name));
    if (c.cause) {
      EXPECT_TRUE(Is(f.error(), c.cause)) << MessageOf(f.error());
      EXPECT_EQ(MessageOf(f.error()), "open " + P(c.name) + ": not a regular file");
    } else {
      EXPECT_TRUE(FirstErrnoIs(f.error(), c.errnum)) << MessageOf(f.error());
    }
  }
  EXPECT_EQ(Get("file"), "x");
}

// Whatever a third party put at a temporary file's name, the new file is a
// regular file of the program's own, and nothing is written through a link.
TEST_F(FileTest, CreateFreshReplacesWhateverIsAtTheName) {
  Put("outside", "precious");
  struct Case {
    std::string name;
    // Puts the case's obstacle at the path where CreateFresh is about to make its file.
    std::function<void(const std::string& at)> plant;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}},
      {"old file", [&](const std::string& at) { Put(fs::path(at).filename().string(), "old"); }},
      {"link to a file", [&](const std::string& at) { fs::create_symlink(P("outside"), at); }},
      {"dangling link", [&](const std::string& at) { fs::create_symlink(P("nowhere"), at); }},
      {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a name of its own, t0 to t4, so nothing left by one can influence the next.
    const std::string at = P("t" + std::to_string(n++));
    c.plant(at);
    auto f = CreateFresh(at, 0600);
    ASSERT_TRUE(f) << MessageOf(f.error());
    ASSERT_TRUE(f->WriteAt(BytesOf("new"), 0));
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link left at the name and report a
    // regular file behind it.
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 3);
    // 0600 asks for no group or other rights, so a usual umask such as 022 takes nothing away and
    // the mode can be compared exactly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(Get("outside"), "precious");
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(P("nowhere")));

  fs::create_directory(P("folder"));
  auto f = CreateFresh(P("folder"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(fs::is_directory(P("folder"))) << "a folder is never removed";
}

TEST_F(FileTest, OpenOrCreateFreshKeepsOnlyARegularFile) {
  Put("kept", "earlier work");
  Put("outside", "precious");
  fs::create_symlink(P("outside"), P("link"));

  auto kept = OpenOrCreateFresh(P("kept"));
  ASSERT_TRUE(kept) << MessageOf(kept.error());
  EXPECT_EQ(*kept->Size(), 12) << "an existing regular file keeps its content";

  auto replaced = OpenOrCreateFresh(P("link"));
  ASSERT_TRUE(replaced) << MessageOf(replaced.error());
  ASSERT_TRUE(replaced->WriteAt(BytesOf("mine"), 0));
  // is_symlink examines the entry and not its target, so together with the two reads below it
  // shows that the link was replaced and not written through.
  EXPECT_FALSE(fs::is_symlink(P("link")));
  EXPECT_EQ(Get("link"), "mine");
  EXPECT_EQ(Get("outside"), "precious");
}

// A private file is new: whatever has the name already, a dangling link
// above all, fails the creation and stays as it was.
TEST_F(FileTest, CreateExclusiveMakesOnlyANewFile) {
  auto made = CreateExclusive(P("key"), 0600);
  ASSERT_TRUE(made) << MessageOf(made.error());
  ASSERT_TRUE(made->WriteAt(BytesOf("secret"), 0));
  ASSERT_TRUE(made->Close());
  EXPECT_EQ(Get("key"), "secret");
  EXPECT_EQ(fs::status(P("key")).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // An existence check follows links and reports a dangling one as absent, so the refusal has to
  // come from the creation itself.
  fs::create_symlink(P("nowhere"), P("dangling"));
  for (const char* name : {"key", "dangling"}) {
    auto again = CreateExclusive(P(name), 0600);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(MessageOf(again.error()), "open " + P(name) + ": file exists");
    EXPECT_TRUE(FirstErrnoIs(again.error(), EEXIST));
  }
  EXPECT_EQ(Get("key"), "secret");
  EXPECT_FALSE(fs::exists(P("nowhere"))) << "never created through the link";
}

TEST_F(FileTest, AtomicWriteReplacesTheFileWhole) {
  test::SyncRecorder syncs;
  // The old text is longer on purpose: writing in place without cutting would leave its tail after
  // "new".
  Put("final", "old content, longer than the new");
  ASSERT_TRUE(WriteFileAtomic(P("final"), "new"));
  EXPECT_EQ(Get("final"), "new");
  EXPECT_FALSE(fs::exists(P("final.tmp")));
  EXPECT_TRUE(syncs.Names().empty()) << "no sync unless asked for";

  AtomicWriteOptions durable;
  // The temporary is in the final file's folder, since a rename cannot cross from one file system
  // to another.
  durable.temp = P("final.qmdl");
  // Data synced before the rename keeps a crash from leaving the final name on incomplete content;
  // syncing the folder afterwards makes the rename itself last.
  durable.durable = true;
  ASSERT_TRUE(WriteFileAtomic(P("final"), "durable", durable));
  EXPECT_EQ(Get("final"), "durable");
  EXPECT_EQ(syncs.Names(), (std::vector<std::string>{P("final.qmdl"), dir_.string()}))
      << "the data before the rename, the folder after";
}

// Writers that run at once each take a temporary name of their own: none
// removes or renames another's, the final file ends up whole, and a file
// at the plain temporary name (another program's) is left alone.
TEST_F(FileTest, UniqueTemporaryNamesLetWritersRunAtOnce) {
  Put("final.tmp", "someone else's");
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (char letter : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back([&, letter] {
      for (int k = 0; k < 50; ++k) {
        AtomicWriteOptions opts;
        // A new name for each write, not one per thread, so the 200 writes use 200 names.
        opts.temp = UniqueTempName(P("final.tmp"));
        if (!WriteFileAtomic(P("final"), std::string(1000, letter), opts)) ++failed;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string final = Get("final");
  // Any of the four letters may come last, so the content is compared with 1000 copies of its own
  // first character; mixed or short content fails. The '?' covers an empty file, which fails too.
  EXPECT_EQ(final, std::string(1000, final.empty() ? '?' : final[0]));
  EXPECT_EQ(Get("final.tmp"), "someone else's");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  // Folder iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"final", "final.tmp"})) << "no temporary left";

  const std::string first = UniqueTempName("x.tmp"), second = UniqueTempName("x.tmp");
  EXPECT_NE(first, second);
  // The process id keeps processes apart, and what follows the dot keeps names within one process
  // apart.
  EXPECT_TRUE(first.starts_with("x.tmp" + std::to_string(::getpid()) + ".")) << first;
}

// The recognizer is what a cleaner trusts before deleting a file: it must
// take every name the maker gives, in any process, and nothing else.
TEST(UniqueTempNameTest, IsUniqueTempNameTakesExactlyWhatTheMakerGives) {
  EXPECT_TRUE(IsUniqueTempName(UniqueTempName("x.tmp"), "x.tmp"));
  EXPECT_TRUE(IsUniqueTempName("x.tmp17.0", "x.tmp"));  // another process's
  // Near misses, each breaking one part of the form base, digits, dot, digits: "x.tmp17." lacks
  // the last number, "x.tmp.0" the first, and "x.tmp17.0x" has something after the end.
  for (const char* other : {"x.tmp", "x.tmp17", "x.tmp17.", "x.tmp.0", "x.tmp17.0.", "x.tmp17.0x",
                            "x.tmpa.0", "y.tmp17.0", "x.tm17.0"}) {
    EXPECT_FALSE(IsUniqueTempName(other, "x.tmp")) << other;
  }
}

TEST_F(FileTest, AtomicWriteNeverWritesThroughAPlantedLink) {
  Put("outside", "precious");
  fs::create_symlink(P("outside"), P("progress.tmp"));
  // With no options given, the temporary name is the final one plus ".tmp", exactly where the link
  // was planted.
  ASSERT_TRUE(WriteFileAtomic(P("progress"), "42|x\n"));
  EXPECT_EQ(Get("progress"), "42|x\n");
  EXPECT_EQ(Get("outside"), "precious");
  // symlink_status does not follow links, so a leftover link would be noticed whatever it points
  // to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("progress.tmp"))));
}

TEST_F(FileTest, FailedAtomicWriteLeavesTheFinalFileAndNoTemporary) {
  fs::create_directories(P("final/inside"));  // the rename cannot replace a full folder
  Status st = WriteFileAtomic(P("final"), "new");
  ASSERT_FALSE(st);
  // The error type for two paths shows that the rename failed, by which time the temporary existed
  // and had to be removed.
  EXPECT_TRUE(As<LinkError>(st.error())) << MessageOf(st.error());
  EXPECT_TRUE(fs::is_directory(P("final/inside")));
  EXPECT_FALSE(fs::exists(P("final.tmp")));

  {
    // Leaving this scope destroys the uncommitted file object, which must delete its temporary;
    // callers that return early on an error depend on that.
    auto out = AtomicFile::Create(P("other"));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->file().WriteAt(BytesOf("half"), 0));
    EXPECT_TRUE(fs::exists(P("other.tmp")));
  }  // never committed
  EXPECT_FALSE(fs::exists(P("other.tmp")));
  EXPECT_FALSE(fs::exists(P("other")));
}

TEST_F(FileTest, AtomicWriteSetsAnExactModeWhenAsked) {
  // This mask cuts 0644 down to 0600, which makes the default and the exact mode differ. It
  // applies to the whole process, so both results are stored and checked after the old mask is
  // back; a failed assertion before that would leave it changed.
  const mode_t old = ::umask(077);
  AtomicWriteOptions exact;
  exact.exact_mode = true;
  Status plain = WriteFileAtomic(P("plain"), "x");
  Status shared = WriteFileAtomic(P("shared"), "x", exact);
  ::umask(old);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(shared);
  EXPECT_EQ(fs::status(P("plain")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(P("shared")).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read |
                                                       fs::perms::others_read);
}

// The execute right follows the read rights, so the mask that shaped a
// file's mode still holds; taking it away leaves the rest of the mode.
TEST_F(FileTest, SetExecutableChangesOnlyTheExecuteRights) {
  struct Case {
    mode_t before;
    bool executable;
    mode_t after;
  };
  // Each read bit brings the execute bit of the same class: 0640 has read for owner and group, so
  // it gains 0110 and becomes 0750. 0100 has no read bit and gains nothing. Removal clears all
  // three execute bits, so 0711 becomes 0600.
  const Case cases[] = {
      {0644, true, 0755},  {0600, true, 0700},  {0640, true, 0750},  {0444, true, 0555},
      {0755, false, 0644}, {0700, false, 0600}, {0744, false, 0644}, {0711, false, 0600},
      {0755, true, 0755},  {0644, false, 0644}, {0100, true, 0100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.before << " executable " << c.executable);
    Put("f", "x");
    ASSERT_EQ(::chmod(P("f").c_str(), c.before), 0);
    auto f = OpenRegular(P("f"), Access::kReadWrite, Links::kRefuse);
    ASSERT_TRUE(f) << MessageOf(f.error());
    ASSERT_TRUE(f->SetExecutable(c.executable));
    struct stat st;
    ASSERT_EQ(::stat(P("f").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so setting one of those
    // by accident would show.
    EXPECT_EQ(st.st_mode & 07777, c.after);
    // Some rows leave the file without a write right, which Put may need to rewrite it in the next
    // round.
    ASSERT_EQ(::chmod(P("f").c_str(), 0644), 0);
  }
}

TEST_F(FileTest, SyncDirReportsAFolderThatCannotBeOpened) {
  test::SyncRecorder syncs;
  ASSERT_TRUE(SyncDir(dir_.string()));
  Status missing = SyncDir(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(MessageOf(missing.error()), "sync " + P("missing") + ": no such file or directory");
  // The failed call must add no entry, so the list holds just the first folder.
  EXPECT_EQ(syncs.Names(), std::vector<std::string>{dir_.string()});
}

TEST_F(FileTest, FolderLockIsExclusiveAndDiesWithItsHolder) {
  auto first = LockFolder(dir_.string());
  ASSERT_TRUE(first) << MessageOf(first.error());

  // Refused although the same process holds the lock: it belongs to the opened handle and not to
  // the process.
  auto second = LockFolder(dir_.string());
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsLockedByOther(second.error())) << MessageOf(second.error());
  EXPECT_EQ(MessageOf(second.error()),
            "lock " + dir_.string() + ": " + MessageOf(ErrnoError(EWOULDBLOCK)));

  // A process that ends (here: a child that took the lock and exited)
  // leaves no lock behind; nor does a holder in this process that closes.
  (void)first->Close();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit does not return, so the temporary holding the lock is not destroyed and the child dies
  // with the lock held. It also keeps the child from running the rest of the tests.
  if (child == 0) _exit(LockFolder(dir_.string()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(LockFolder(dir_.string()));

  auto missing = LockFolder(P("missing"));
  ASSERT_FALSE(missing);
  // A caller must be able to tell a folder in use, worth waiting for, from one that cannot be
  // opened.
  EXPECT_FALSE(IsLockedByOther(missing.error()));
  EXPECT_TRUE(FirstErrnoIs(missing.error(), ENOENT));
}

// Shared holders coexist and keep out an exclusive one, which waits for
// the last of them (after saying once that it waits) instead of failing.
TEST_F(FileTest, WaitingFolderLockSharesAndWaits) {
  auto reader = LockFolderWaiting(dir_.string(), LockMode::kShared);
  ASSERT_TRUE(reader) << MessageOf(reader.error());
  int waits = 0;
  auto second_reader = LockFolderWaiting(dir_.string(), LockMode::kShared, [&] { ++waits; });
  ASSERT_TRUE(second_reader) << MessageOf(second_reader.error());
  // The callback is for a caller that has to wait; a second shared holder gets in at once, so it
  // must not run.
  EXPECT_EQ(waits, 0);
  auto now = LockFolder(dir_.string());
  ASSERT_FALSE(now);
  EXPECT_TRUE(IsLockedByOther(now.error()));

  std::promise<void> waiting;
  auto writer = std::async(std::launch::async, [&] {
    // A second set_value on the same promise would throw, so this also fails if the wait is
    // announced more than once.
    return LockFolderWaiting(dir_.string(), LockMode::kExclusive, [&] { waiting.set_value(); });
  });
  // Holds the test back until the writer has met the lock. Closing the readers earlier could let
  // it in without any wait.
  waiting.get_future().wait();
  (void)reader->Close();
  // A zero timeout just polls: it catches a writer that has already got in but does not delay the
  // test.
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);  // one shared holder is left
  (void)second_reader->Close();
  auto exclusive = writer.get();
  ASSERT_TRUE(exclusive) << MessageOf(exclusive.error());
  // The result is tested while `exclusive` is still alive, since destroying it would release the
  // lock.
  ASSERT_FALSE(LockFolder(dir_.string()));

  auto missing = LockFolderWaiting(P("missing"), LockMode::kShared);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(FirstErrnoIs(missing.error(), ENOENT));
}

// A wait given a context takes the lock once it is free, and gives up with
// the context's error once that ends, while the holder still holds it.
TEST_F(FileTest, WaitingFolderLockEndsWithItsContext) {
  auto holder = LockFolder(dir_.string());
  ASSERT_TRUE(holder) << MessageOf(holder.error());
  const ContextPtr ctx = Context::WithCancel(Context::Background());
  std::promise<void> waiting;
  auto reader = std::async(std::launch::async, [&] {
    return LockFolderWaiting(
        dir_.string(), LockMode::kShared, [&] { waiting.set_value(); }, ctx.get());
  });
  waiting.get_future().wait();
  (void)holder->Close();
  // This shared lock stays held to the end of the test and is what the exclusive request below has
  // to wait for.
  auto taken = reader.get();
  ASSERT_TRUE(taken) << MessageOf(taken.error());

  // The cancel comes from the waiting callback itself, so the context ends after the writer has
  // found the lock taken, and no timing between threads is involved.
  auto writer = std::async(std::launch::async, [&] {
    return LockFolderWaiting(
        dir_.string(), LockMode::kExclusive, [&] { ctx->Cancel(); }, ctx.get());
  });
  auto refused = writer.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrCanceled));
  auto now = LockFolder(dir_.string());  // the shared holder keeps its lock
  ASSERT_FALSE(now);
  EXPECT_TRUE(IsLockedByOther(now.error()));
}

}  // namespace
}  // namespace qm::plat
