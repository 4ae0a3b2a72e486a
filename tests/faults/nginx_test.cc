// The command against two real nginx mirrors over HTTPS with HTTP/2: a
// clean install and repair, an untrusted certificate, a mirror killed
// mid-run, and the command killed at several points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/e2e/nginx_mirrors.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int64_t kSlowRate = 256 << 10;  // a 64 KiB piece takes 0.25 s

class OverNginx : public NginxMirrors {};

TEST_F(OverNginx, InstallsAndRepairsFromTheFirstMirror) {
  StartMirrors();
  ExpectComplete(RunCli(ArgsA(), Trusted()));
  const size_t pieces = game_.Pieces().size();
  ASSERT_TRUE(a_.WaitForAccess(1 + pieces));
  std::multiset<std::string> all;
  for (const Piece& p : game_.Pieces()) all.insert(p.url_path);
  EXPECT_EQ(ObjectsLogged(a_, 0), all);
  for (const test::NginxAccess& e : a_.AccessLog()) {
    EXPECT_EQ(e.status, 200) << e.uri;
    if (tls_) {
      EXPECT_EQ(e.protocol, "HTTP/2.0") << e.uri;
    }
  }
  EXPECT_TRUE(b_.AccessLog().empty());

  // Damage: a flipped byte in one piece, a file cut short, a file gone.
  {
    std::string big = ReadFileText(dir_ / "data/big.pak");
    big[3 * Game::kChunk + 10] ^= 0x20;
    WriteFileText(dir_ / "data/big.pak", big);
    fs::resize_file(dir_ / "data/mid.bin", 70000);
    fs::remove(dir_ / "readme.txt");
  }
  const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
  ASSERT_EQ(want.size(), 5u);  // big#3, mid#1, mid#2, readme and the state
  const size_t mark = a_.AccessLog().size();
  ExpectComplete(RunCli(ArgsA(), Trusted()));
  ASSERT_TRUE(a_.WaitForAccess(mark + 1 + want.size()));
  EXPECT_EQ(ObjectsLogged(a_, mark), want);
}

// SSLKEYLOGFILE is not honoured: no TLS secret is written anywhere.
TEST_F(OverNginx, WritesNoTlsSecrets) {
  if (!tls_) GTEST_SKIP() << "needs TLS: " << TrustStoreError();
  StartMirrors();
  const fs::path keys = work_ / "tls-keys.log";
  CliOptions opts = Trusted();
  opts.env.push_back("SSLKEYLOGFILE=" + keys.string());
  ExpectComplete(RunCli(ArgsA(), opts));
  EXPECT_FALSE(fs::exists(keys));
}

TEST_F(OverNginx, UntrustedCertificateFails) {
  if (!tls_) GTEST_SKIP() << "needs TLS: " << TrustStoreError();
  StartMirrors();
  CliResult r = RunCli(ArgsA());  // the system's trust store alone
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Sem conexão com o servidor de download", &line));
  EXPECT_THAT(line.text, HasSubstr("certificate"));
  EXPECT_TRUE(a_.AccessLog().empty());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(OverNginx, MirrorKilledMidRunTheOtherTakesOver) {
  StartMirrors(kSlowRate);
  Cli run(ArgsA({"-parallel", "1"}), Trusted());
  ASSERT_TRUE(a_.WaitForAccess(3, 60s));  // the manifest and two pieces
  a_.Stop();
  CliResult r = run.Wait();

  ExpectComplete(r);
  EXPECT_THAT(r.err, HasSubstr(" (" + a_.URL("/") + ", tentativa 1): "));
  EXPECT_FALSE(ObjectsLogged(b_, 0).empty());
}

// nginx logs a request cut off by a kill when it notices the closed
// connection: wait until its log has been still for a while.
bool WaitQuiet(const test::Nginx& n) {
  size_t last = n.AccessLog().size();
  auto still_since = std::chrono::steady_clock::now();
  return PollUntil(
      [&] {
        const size_t now = n.AccessLog().size();
        if (now != last) {
          last = now;
          still_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - still_since >= 300ms;
      },
      10s);
}

TEST_F(OverNginx, KilledAtSeveralPointsTheRerunFinishes) {
  StartMirrors(kSlowRate);
  // One worker, a piece every quarter second: when the third piece of a
  // run is logged, the first is surely on disk.
  for (int run_number = 1; run_number <= 3; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    const std::set<std::string> before = game_.IntactPieces(dir_);
    const std::multiset<std::string> missing = game_.RequestsToFinish(dir_);
    const size_t mark = a_.AccessLog().size();
    Cli run(ArgsA({"-parallel", "1"}), Trusted());
    ASSERT_TRUE(a_.WaitForAccess(mark + 1 + 3, 60s));
    run.Signal(SIGKILL);
    EXPECT_EQ(run.Wait().signal, SIGKILL);
    ASSERT_TRUE(WaitQuiet(a_));

    const std::set<std::string> after = game_.IntactPieces(dir_);
    EXPECT_TRUE(Includes(after, before));
    EXPECT_GT(after.size(), before.size());
    for (const std::string& p : ObjectsLogged(a_, mark)) EXPECT_TRUE(missing.count(p)) << p;
  }
  const std::multiset<std::string> want = game_.RequestsToFinish(dir_);
  const size_t mark = a_.AccessLog().size();
  ExpectComplete(RunCli(ArgsA(), Trusted()));
  ASSERT_TRUE(a_.WaitForAccess(mark + 1 + want.size()));
  EXPECT_EQ(ObjectsLogged(a_, mark), want);
}

}  // namespace
}  // namespace qm::test
