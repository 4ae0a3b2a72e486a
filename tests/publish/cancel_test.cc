// A cancelled publish or prune stops soon and leaves the mirror as it was:
// through the context in-process, and through an interrupt (SIGINT) sent
// to the real command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/publish/prune.h"
#include "core/publish/publish.h"
#include "platform/folder_lock.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/folder_contents.h"

namespace qm::publish {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;
using ::testing::EndsWith;

using test_util::kChunk;
using test_util::Pattern;

constexpr int kBigFiles = 96;
constexpr int kPiecesEach = 4;

class CancelTest : public test_util::PublishFolders {
 protected:
  // A first release of one small file, then a source that takes hundreds
  // of pieces more.
  void PublishFirstThenGrow() {
    WriteFileText(src_ / "Game.app/Game", "game");
    Options o = PublishOptions();
    o.version = "1";
    auto first = Publish(plat::Context::Background(), o);
    ASSERT_TRUE(first.has_value()) << first.error()->Message();
    for (int i = 0; i < kBigFiles; ++i) {
      WriteFileText(src_ / ("data/f" + std::to_string(i)),
                    Pattern(kPiecesEach * kChunk, 100 + static_cast<unsigned>(i)));
    }
  }

  // What players and later publishes read: manifest.json and every file of
  // releases/, by name.
  std::map<std::string, std::string> Served() const {
    std::map<std::string, std::string> served = {
        {"manifest.json", ReadFileText(out_ / "manifest.json")}};
    for (const auto& e : fs::directory_iterator(out_ / "releases")) {
      served["releases/" + e.path().filename().string()] = ReadFileText(e.path());
    }
    return served;
  }

  // The entries anywhere in the mirror that are not final names.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.starts_with(".new")) {
        left.push_back(it->path().string());
      }
    }
    return left;
  }

  int Objects() const {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out_ / "objects", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().size() == 64) ++n;
    }
    return n;
  }

  // Waits (polling, for at most a minute) until the mirror holds more than
  // `objects` objects; false when it never did.
  bool WaitForObjectsAbove(int objects) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (Objects() <= objects) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// Cancelled once its first new objects are stored, a publish stops between
// pieces: the live manifest and the releases stay as they were, no
// temporary file is left, and the next publish reuses what was stored.
TEST_F(CancelTest, PublishCancelledMidwayLeavesTheMirrorAsItWas) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstThenGrow());
  const auto served = Served();
  const int before = Objects();
  const plat::ContextPtr ctx = plat::Context::WithCancel(plat::Context::Background());
  std::thread canceler([&] {
    EXPECT_TRUE(WaitForObjectsAbove(before));
    ctx->Cancel();
  });
  Options o = PublishOptions();
  o.version = "2";
  o.threads = 2;
  auto cancelled = Publish(ctx, o);
  canceler.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(plat::Is(cancelled.error(), plat::ErrCanceled)) << cancelled.error()->Message();
  EXPECT_EQ(Served(), served);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  const int stored = Objects() - before;
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, kBigFiles * kPiecesEach);  // it stopped mid-way

  auto again = Publish(plat::Context::Background(), o);
  ASSERT_TRUE(again.has_value()) << again.error()->Message();
  EXPECT_GE(again->objects_kept, stored);
  EXPECT_EQ(again->objects_written + again->objects_kept, kBigFiles * kPiecesEach + 1);
}

// A publish waiting for a prune's lock gives up once cancelled, without
// waiting for the prune to end.
TEST_F(CancelTest, PublishWaitingForTheLockEndsWhenCancelled) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstThenGrow());
  const auto served = Served();
  auto held = plat::LockFolder(out_.string());
  ASSERT_TRUE(held.has_value()) << held.error()->Message();
  const plat::ContextPtr ctx = plat::Context::WithCancel(plat::Context::Background());
  Options o = PublishOptions();
  o.waiting = [&] { ctx->Cancel(); };
  auto cancelled = Publish(ctx, o);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(plat::Is(cancelled.error(), plat::ErrCanceled)) << cancelled.error()->Message();
  EXPECT_EQ(Served(), served);
  EXPECT_EQ(Objects(), 1);
}

// A cancelled prune deletes nothing that it has not begun to.
TEST_F(CancelTest, CancelledPruneDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(PublishFirstThenGrow());
  fs::remove(src_ / "Game.app/Game");
  WriteFileText(src_ / "Game.app/Game", "another game");
  ASSERT_TRUE(Publish(plat::Context::Background(), PublishOptions()).has_value());
  const int objects = Objects();
  PruneOptions o;
  o.out = out_.string();
  o.keep = 0;
  o.grace = std::chrono::seconds(0);
  o.keys = {pub_};
  const plat::ContextPtr ctx = plat::Context::WithCancel(plat::Context::Background());
  ctx->Cancel();
  auto cancelled = Prune(ctx, o);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(plat::Is(cancelled.error(), plat::ErrCanceled)) << cancelled.error()->Message();
  EXPECT_EQ(Objects(), objects);

  auto pruned = Prune(plat::Context::Background(), o);
  ASSERT_TRUE(pruned.has_value()) << pruned.error()->Message();
  EXPECT_EQ(pruned->objects, 1);  // the first release's game
}

// An interrupt to the command, while it waits for the mirror's lock or
// while it stores pieces, ends it with its line and status 1, and the
// mirror stays as it was.
TEST_F(CancelTest, InterruptedCommandSaysSoAndLeavesTheMirrorAsItWas) {
  struct Case {
    const char* name;
    bool hold_lock;  // else: interrupted once new objects appear
  };
  for (const Case& c : {Case{"waiting for the lock", true}, Case{"storing pieces", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::remove_all(src_);
    fs::create_directories(src_);
    ASSERT_NO_FATAL_FAILURE(PublishFirstThenGrow());
    const auto served = Served();
    const int before = Objects();
    plat::Expected<plat::File> held = plat::File();
    if (c.hold_lock) held = plat::LockFolder(out_.string());
    ASSERT_TRUE(held.has_value()) << held.error()->Message();
    test::ChildProcess child(
        QM_PUBLISH_BIN,
        {"-src", src_.string(), "-out", out_.string(), "-key", (dir_ / "key").string(), "-chunk",
         std::to_string(kChunk), "-version", "2", "-versions", "0"});
    if (c.hold_lock) {
      ASSERT_TRUE(child.WaitForError("esperando outra publicação", std::chrono::minutes(1)))
          << child.ErrorSoFar();
    } else {
      ASSERT_TRUE(WaitForObjectsAbove(before)) << child.ErrorSoFar();
    }
    child.Signal(SIGINT);
    const test::ChildResult done = child.Wait();
    EXPECT_EQ(done.status, 1) << "signal " << done.signal << ": " << done.err;
    EXPECT_THAT(done.err,
                EndsWith("qminstall-publish: publicação interrompida: o espelho ficou como "
                         "estava; os objetos já gravados serão aproveitados na próxima "
                         "publicação\n"));
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(Served(), served);
    EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
    if (!c.hold_lock) {
      EXPECT_LT(Objects() - before, kBigFiles * kPiecesEach);
    }
  }
}

}  // namespace
}  // namespace qm::publish
