// The cost of handing work to the verification workers.
//
// BM_CheckMissingFiles: the whole check of a folder where none of 2,300
// files exists yet (a fresh install), so each file takes a worker a few
// microseconds and the hand-off is most of the time. BM_HandOff: the
// hand-off alone, items to two workers that do nothing with them, in both
// waiting modes. Figures are wall time per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/install/internal.h"
#if __has_include("platform/hand_off.h")
#include "platform/hand_off.h"
#endif

namespace {

constexpr int kFiles = 2300;

std::shared_ptr<const qm::fetch::Loaded> MissingFilesManifest() {
  auto loaded = std::make_shared<qm::fetch::Loaded>();
  loaded->M.ChunkSize = 1 << 20;
  for (int i = 0; i < kFiles; ++i) {
    qm::manifest::File f;
    f.Path = "data/f" + std::to_string(i) + ".bin";
    f.Size = 65536;
    f.SHA256 = std::string(64, 'a');
    loaded->M.Files.push_back(std::move(f));
  }
  return loaded;
}

void BM_CheckMissingFiles(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm_bench_XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  qm::install::Options opts;
  opts.Dir = dir;
  opts.Loaded = MissingFilesManifest();
  opts.Progress = [](const qm::install::Progress&) {};
  auto ctx = qm::plat::Context::Background();
  for (auto _ : state) {
    auto out = qm::install::check(ctx, opts);
    if (!out || out->jobs.size() != kFiles) state.SkipWithError("check failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CheckMissingFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

#if __has_include("platform/hand_off.h")
void BM_HandOff(benchmark::State& state) {
  const auto waiting = state.range(0) == 0 ? qm::plat::HandOff::Waiting::kSleep
                                           : qm::plat::HandOff::Waiting::kWatchFirst;
  for (auto _ : state) {
    qm::plat::HandOff work(waiting);
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([&] {
        while (auto i = work.Take()) benchmark::DoNotOptimize(*i);
      });
    }
    for (size_t i = 0; i < kFiles; ++i) work.Offer(i);
    work.Close();
    for (auto& w : workers) w.join();
  }
}
BENCHMARK(BM_HandOff)->Arg(0)->Arg(1)->ArgName("watch")->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
