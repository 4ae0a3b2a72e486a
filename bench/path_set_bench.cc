// The checks that compare a manifest's paths with each other (a repeated
// entry, a folder that is also a file) on game-sized lists: the hash set
// the validation uses (manifest/path_set.h) against plain sorting of the
// name keys with binary searches for the folders.
//
// Lists are shaped as the publisher writes them (in path order) and also
// shuffled, as a hand-made or foreign manifest may be. Every list is valid,
// so each approach does all of its work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/name_key.h"
#include "manifest/path_set.h"

namespace {

using qm::manifest::File;

// 40 packs of 25 groups of 50 files per 50,000, as open_bench lays them out.
const std::vector<File>& Files(size_t n, bool shuffled) {
  static std::vector<File> cache[2][2];
  std::vector<File>& files = cache[n > 50'000][shuffled];
  if (!files.empty()) return files;
  for (size_t i = 0; i < n; ++i) {
    char path[96];
    std::snprintf(path, sizeof path, "data/pack%02zu/group%03zu/asset%06zu.bin", i / 1250,
                  (i / 50) % 25, i);
    File f;
    f.Path = path;
    files.push_back(std::move(f));
  }
  if (shuffled) std::shuffle(files.begin(), files.end(), std::mt19937_64(20261220));
  return files;
}

void Fail(const char* what) {
  std::fprintf(stderr, "path_set_bench: %s\n", what);
  std::abort();
}

void BM_HashSet(benchmark::State& state) {
  const std::vector<File>& files = Files(static_cast<size_t>(state.range(0)), state.range(1));
  for (auto _ : state) {
    qm::manifest::PathSet set;
    if (!set.Build(files, [](size_t, std::string_view) {})) Fail("build");
    for (size_t i = 0; i < files.size(); ++i) {
      if (!set.Insert(i)) Fail("repeat");
    }
    std::string_view cursor;
    for (size_t i = 0; i < files.size(); ++i) {
      if (set.FolderThatIsAFile(i, cursor) != 0) Fail("folder");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

void BM_Sorting(benchmark::State& state) {
  const std::vector<File>& files = Files(static_cast<size_t>(state.range(0)), state.range(1));
  for (auto _ : state) {
    std::deque<std::string> owned;
    std::vector<std::string_view> keys(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      if (qm::manifest::IsOwnNameKey(files[i].Path)) {
        keys[i] = files[i].Path;
      } else {
        owned.push_back(qm::manifest::NameKey(files[i].Path));
        keys[i] = owned.back();
      }
    }
    std::vector<std::string_view> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) Fail("repeat");
    // A folder shared with the entry before is not looked up again.
    std::string_view known;
    for (std::string_view key : keys) {
      const size_t last = key.rfind('/');
      if (last == std::string_view::npos) continue;
      const std::string_view folder = key.substr(0, last);
      if (folder == known) continue;
      for (size_t k = key.find('/'); k != std::string_view::npos; k = key.find('/', k + 1)) {
        if (std::binary_search(sorted.begin(), sorted.end(), key.substr(0, k))) Fail("folder");
      }
      known = folder;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {50'000, 300'000}) {
    for (int64_t shuffled : {0, 1}) b->Args({n, shuffled});
  }
  b->ArgNames({"files", "shuffled"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_HashSet)->Apply(Sizes);
BENCHMARK(BM_Sorting)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
