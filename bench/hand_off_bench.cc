// The cost of handing work to the verification workers.
//
// BM_CheckMissingFiles: the whole check of a folder where none of 2,300
// files exists yet (a fresh install), so each file takes a worker a few
// microseconds and handing out the work is most of the time. BM_Dealer:
// the dealing alone, indexes to two workers that do nothing with them.
// Figures are wall time per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/install/internal.h"
#include "platform/dealer.h"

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

void BM_Dealer(benchmark::State& state) {
  for (auto _ : state) {
    qm::plat::Dealer deal(kFiles);
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([&] {
        while (auto i = deal.Next()) benchmark::DoNotOptimize(*i);
      });
    }
    for (auto& w : workers) w.join();
  }
}
BENCHMARK(BM_Dealer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
