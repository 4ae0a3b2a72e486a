// The number of download workers is bounded, whatever the caller or the
// manifest asks for: a count in the millions must not start threads until
// the system refuses one (which ends the process). The end-to-end case, a
// manifest asking for a billion, is in tests/faults.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "core/install/install.h"
#include "tests/install/install_test_util.h"
#include "tests/support/fault_server.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"

namespace qm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(WorkerBound, AtMostSixtyFourDownloadWorkers) {
  test::ServedDir root;
  test::MirrorSpec layout;
  layout.files = {{"data/big.pak", test::Bytes(100 * 65536, 7)}};
  // The manifest's own number, used when the caller asks for none (small
  // enough that a phase without the bound starts them all harmlessly).
  layout.parallel = 100;
  fetch::Loaded loaded = test::BuildMirror(layout, root.path() / "mirror");
  test::FaultServer server(root.path() / "mirror");
  loaded.Mirrors = {server.URL("/")};
  // Every piece is held before its headers, so each worker stays in its
  // first request.
  server.Always("/objects/*", test::Fault::HoldHeaders());
  // The server starts its threads while it begins to accept: one answered
  // request, and they all run.
  {
    fetch::Client client;
    auto got = fetch::get(plat::Context::Background(), client, server.URL("/mirror-check"), 100);
    ASSERT_FALSE(got);  // 404
    ASSERT_EQ(server.Count("/mirror-check"), 1);
  }

  for (int parallel : {0, 100}) {
    SCOPED_TRACE("Parallel " + std::to_string(parallel));
    Options opts = test_util::OptionsFor(loaded, root.path() / ("game" + std::to_string(parallel)));
    opts.Client = std::make_shared<fetch::Client>();
    opts.Parallel = parallel;
    const int before = Threads();
    plat::ContextPtr ctx = plat::Context::WithCancel(plat::Context::Background());
    auto run = std::async(std::launch::async, [&] { return Install(ctx, opts); });
    // Every worker is started before the first job is handed out, so once
    // 64 requests are held all workers exist.
    ASSERT_TRUE(server.WaitStalled(64, 60s));
    const int during = Threads() - before;
    ctx->Cancel();
    server.ReleaseStalls();
    auto result = run.get();
    EXPECT_FALSE(result);
    // The workers, the progress sampler, the thread running Install, and
    // the client's timer thread at most.
    EXPECT_GE(during, 64);
    EXPECT_LE(during, 64 + 4);
    // The next round counts only its own held requests.
    ASSERT_TRUE(server.WaitNoneStalled(10s));
  }
}

}  // namespace
}  // namespace qm::install
