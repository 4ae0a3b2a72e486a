// The command with too little of the system to go round: an unprivileged
// user allowed only a few processes and threads, and an address space too
// small for 64 download workers. However far a run gets, it ends with
// status 0 and the folder complete, or with the failure line and status 1
// and every piece that was intact still intact: never an abort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/publish/publish.h"
#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Unprivileged users that no account and no other test uses, one per test
// and per test process, so that a limit on processes counts this command's
// threads alone: the tests may run at the same time, also from another
// build's suite on the same machine, and the limit counts every process of
// the user.
int UnusedUser(int test) { return 610'000'000 + static_cast<int>(::getpid()) * 3 + test; }
const int kProcessLimitUser = UnusedUser(0);
const int kAddressSpaceUser = UnusedUser(1);
const int kPublishUser = UnusedUser(2);

CliOptions AsUser(int uid) {
  CliOptions opts;
  opts.as_uid = uid;
  // The leak check at exit needs a thread of its own, which the limit
  // refuses; it says nothing about the command.
  opts.env = {"ASAN_OPTIONS=detect_leaks=0"};
  return opts;
}

class Limits : public EndToEnd {
 protected:
  void SetUp() override {
    if (!RunsAsRoot()) GTEST_SKIP() << "needs root to run the command as another user with limits";
    ServeOn(1);
    fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }

  // The game installed by user `uid`, then one file removed and one piece
  // of another damaged: a run has pieces to keep and pieces to fetch.
  void PrepareDamagedFolder(int uid) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(::chown(dir_.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0);
    ExpectComplete(RunCli(Args(), AsUser(uid)));
    fs::remove(dir_ / "readme.txt");
    const Piece& damaged = game_.PieceOf("data/big.pak", 3);
    std::fstream f(dir_ / "data/big.pak", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(damaged.offset + 10);
    f.write("XXXX", 4);
  }

  // Status 0 with the folder complete, or status 1 with the failure line
  // last and no piece lost that was intact before. A thread refused is
  // "Algo deu errado" with the system's reason, an allocation failed is
  // "Memória insuficiente"; the HTTP client may also report a lack of
  // memory as a failed exchange. Returns whether the run failed.
  bool ExpectCompleteOrFailed(const CliResult& r, const std::set<std::string>& intact) {
    EXPECT_EQ(r.signal, 0) << r.err;
    if (r.signal != 0) return true;
    if (r.status == 0) {
      ExpectComplete(r);
      return false;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    FailureLine line;
    if (EndsWithFailure(r.err, "Algo deu errado", &line)) {
      EXPECT_EQ(line.text, "não foi possível iniciar uma thread: resource temporarily unavailable");
    } else if (EndsWithFailure(r.err, "Memória insuficiente", &line)) {
      EXPECT_TRUE(IsOutOfMemoryText(line.text)) << line.text;
    } else {
      EXPECT_TRUE(EndsWithFailure(r.err, "Sem conexão com o servidor de download")) << r.err;
    }
    EXPECT_TRUE(Includes(game_.IntactPieces(dir_), intact));
    return true;
  }

  // "cannot allocate memory", alone or, where the lack of memory met a
  // file, after that file's path ("stat <folder>/readme.txt: cannot ...").
  bool IsOutOfMemoryText(const std::string& text) {
    const std::string oom = "cannot allocate memory";
    if (text == oom) return true;
    for (const auto& [path, content] : game_.Expected().files) {
      if (text.ends_with(" " + (dir_ / path).string() + ": " + oom)) return true;
    }
    return false;
  }
};

TEST_F(Limits, FewProcessesEndInSuccessOrTheFailureLine) {
  struct Case {
    int limit;
    std::vector<std::string> extra;
  };
  std::vector<Case> cases;
  for (int limit = 2; limit <= 7; ++limit) cases.push_back({limit, {}});
  for (int limit = 5; limit <= 8; ++limit) cases.push_back({limit, {"-parallel", "1"}});
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("process limit " + std::to_string(c.limit) +
                   (c.extra.empty() ? "" : ", -parallel 1") + ", round " + std::to_string(round));
      PrepareDamagedFolder(kProcessLimitUser);
      const std::set<std::string> intact = game_.IntactPieces(dir_);
      CliOptions opts = AsUser(kProcessLimitUser);
      opts.max_processes = c.limit;
      CliResult r = RunCli(Args(c.extra), opts);
      const bool run_failed = ExpectCompleteOrFailed(r, intact);
      // Two threads cannot run a download: the limit must have been felt.
      if (c.limit == 2) {
        EXPECT_TRUE(run_failed) << "a run under a limit of 2 succeeded";
      }
    }
  }
}

TEST_F(Limits, SmallAddressSpaceWithSixtyFourWorkersEndsInSuccessOrTheFailureLine) {
  for (long long mib : {32, 64, 128, 256, 512, 768}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("address space " + std::to_string(mib) + " MiB, round " + std::to_string(round));
      PrepareDamagedFolder(kAddressSpaceUser);
      const std::set<std::string> intact = game_.IntactPieces(dir_);
      CliOptions opts = AsUser(kAddressSpaceUser);
      opts.max_address_space = mib << 20;
      opts.program = PlainCliPath();
      CliResult r = RunCli(Args({"-parallel", "64"}), opts);
      const bool run_failed = ExpectCompleteOrFailed(r, intact);
      // 64 workers cannot have their stacks in 32 MiB: the limit must
      // have been felt.
      if (mib == 32) {
        EXPECT_TRUE(run_failed) << "a run in 32 MiB succeeded";
      }
    }
  }
}

// The publisher under a limit on processes: a hashing thread refused ends
// the publish with its failure line and status 1, and nothing goes live.
// With one process (the publisher itself) no thread starts; with plenty,
// the publish succeeds; in between, either.
TEST_F(Limits, PublishingWithFewProcessesEndsInSuccessOrTheFailureLine) {
  const fs::path src = work_ / "publish-src";
  const fs::path key = work_ / "publish.key";
  const fs::path out = work_ / "publish-out";
  fs::create_directories(src);
  for (int i = 0; i < 16; ++i) {
    std::ofstream(src / ("file" + std::to_string(i))) << std::string(1000 + i, 'a' + i);
  }
  ASSERT_TRUE(publish::GenerateKeyFile(key.string()));
  ASSERT_EQ(::chown(key.c_str(), kPublishUser, kPublishUser), 0);
  for (int limit : {1, 2, 3, 4, 6, 64}) {
    SCOPED_TRACE("process limit " + std::to_string(limit));
    fs::remove_all(out);
    fs::create_directories(out);
    ASSERT_EQ(::chown(out.c_str(), kPublishUser, kPublishUser), 0);
    CliOptions opts = AsUser(kPublishUser);
    opts.max_processes = limit;
    opts.program = PublishPath();
    CliResult r = RunCli(
        {"-src", src.string(), "-out", out.string(), "-key", key.string(), "-launch", "file0"},
        opts);
    ASSERT_EQ(r.signal, 0) << r.err;
    const bool must_fail = limit == 1, must_succeed = limit == 64;
    if (must_fail || (!must_succeed && r.status != 0)) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err,
                "qminstall-publish: não foi possível iniciar uma thread: resource temporarily "
                "unavailable\n");
      EXPECT_FALSE(fs::exists(out / "manifest.json"));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.out, ::testing::HasSubstr("16 arquivos"));
      EXPECT_TRUE(fs::exists(out / "manifest.json"));
    }
  }
}

}  // namespace
}  // namespace qm::test
