// Work on the targets of the download, several folders at once.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/install/internal.h"
#include "platform/dealer.h"
#include "platform/out_of_memory.h"
#include "platform/thread.h"

namespace qm::install {
namespace {

// Creating, renaming or sealing a file costs the file system tens of
// microseconds, and such calls in different folders run side by side
// (30,063 new files in 300 folders: 0.79 s on one thread, 0.19 s on four).
// Each thread takes a whole run of targets in one folder at a time:
// threads changing the same folder spin on its lock. One thread per 256
// targets, as starting one costs about as much as a few such calls.
constexpr size_t kMaxFolderThreads = 8;
constexpr size_t kTargetsPerFolderThread = 256;

// The folder part of `path`: everything before its last slash.
std::string_view folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return std::string_view(path).substr(0, slash == std::string::npos ? 0 : slash);
}

// The states with jobs, by index, cut into runs of consecutive targets in
// one folder: run k is [starts[k], starts[k + 1]) of `wanted`.
struct targetRuns {
  std::vector<size_t> wanted;
  std::vector<size_t> starts;
};

targetRuns runsByFolder(const std::vector<std::unique_ptr<fileState>>& states) {
  targetRuns runs;
  for (size_t i = 0; i < states.size(); ++i) {
    if (!states[i] || states[i]->jobs == 0) continue;
    const bool sameFolder = !runs.wanted.empty() && folderOf(states[runs.wanted.back()]->target) ==
                                                        folderOf(states[i]->target);
    if (!sameFolder) runs.starts.push_back(runs.wanted.size());
    runs.wanted.push_back(i);
  }
  runs.starts.push_back(runs.wanted.size());
  return runs;
}

// The first failure in index order of the targets worked on in parallel:
// the one a single thread taking them in order would have met, since runs
// are dealt in order and each is worked on in order up to its first
// failure.
class firstFailure {
 public:
  void note(size_t i, plat::Error err) {
    std::lock_guard lock(mu_);
    if (!err_ || i < index_) {
      index_ = i;
      err_ = std::move(err);
    }
  }
  plat::Error error() const { return err_; }  // once the threads are joined

 private:
  std::mutex mu_;
  size_t index_ = 0;
  plat::Error err_;
};

}  // namespace

plat::Status forEachTargetByFolder(std::vector<std::unique_ptr<fileState>>& states,
                                   const std::function<plat::Status(fileState&)>& step) {
  const targetRuns runs = runsByFolder(states);
  const size_t runCount = runs.starts.size() - 1;
  if (runCount == 0) return {};
  plat::Dealer deal(runCount);
  firstFailure first;
  const auto work = [&] {
    while (std::optional<size_t> r = deal.Next()) {
      for (size_t k = runs.starts[*r]; k < runs.starts[*r + 1]; ++k) {
        fileState& st = *states[runs.wanted[k]];
        if (auto done = plat::CatchOutOfMemory([&] { return step(st); }); !done) {
          first.note(k, done.error());
          deal.Fail(done.error());
          break;
        }
      }
    }
  };
  const size_t threads = std::clamp<size_t>(runs.wanted.size() / kTargetsPerFolderThread, 1,
                                            std::min(runCount, kMaxFolderThreads));
  if (threads == 1) {
    work();  // a thread would cost more than it saves
  } else {
    for (plat::Thread& t : deal.StartWorkers(threads, work)) t.join();
  }
  if (plat::Error err = first.error()) return plat::Fail(err);
  if (plat::Error err = deal.FirstError()) return plat::Fail(err);  // a thread refused
  return {};
}

}  // namespace qm::install
