// The download phase: every missing or damaged object is fetched by a pool
// of workers, largest first, into targets that are open only while a worker
// writes into them; a sampler reports a smoothed speed and the time left
// every 250 ms; the first failure stops the whole phase.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "core/install/internal.h"
#include "platform/clock.h"
#include "platform/dealer.h"
#include "platform/files.h"
#include "platform/out_of_memory.h"
#include "platform/path.h"
#include "platform/thread.h"

namespace qm::install {
namespace {

constexpr Duration kSampleTick = std::chrono::milliseconds(250);

// Creates every target's folder and the targets themselves, one open file
// per thread at a time, before any object is fetched. Returns the failure
// of the first target in index order that could not be prepared,
// unchanged, or ThreadStartError for a thread the system refused; targets
// in other folders than a failed one may have been made too (empty
// targets, which the next run reuses).
plat::Status prepareTargets(std::vector<std::unique_ptr<fileState>>& states) {
  return forEachTargetByFolder(states, [](fileState& st) { return prepareTarget(st); });
}

// A worker's hold on a file's target for one job: the first writer opens
// it, the last one closes it. So at most one file per worker is open,
// however many files the download has.
class targetLease {
 public:
  explicit targetLease(fileState& s) : s_(s) {
    std::lock_guard lock(s_.fhMu);
    if (s_.writers == 0) {
      auto file = openTarget(s_);
      if (!file) {
        status_ = plat::Fail(file.error());
        return;
      }
      s_.fh = std::move(*file);
    }
    ++s_.writers;
    held_ = true;
  }
  ~targetLease() {
    if (!held_) return;
    std::lock_guard lock(s_.fhMu);
    if (--s_.writers == 0) (void)s_.fh.Close();  // a late failure shows in the next verification
  }
  targetLease(const targetLease&) = delete;
  targetLease& operator=(const targetLease&) = delete;

  const plat::Status& status() const { return status_; }

 private:
  fileState& s_;
  bool held_ = false;
  plat::Status status_;
};

// The time left at `speed` bytes per second, truncated to whole nanoseconds;
// 0 while the speed is 1 byte per second or less.
Duration eta(int64_t total, int64_t done, double speed) {
  if (!(speed > 1.0)) return Duration{0};
  double ns = static_cast<double>(total - done) / speed * 1e9;
  // Beyond the range of a duration the estimate says nothing anyway.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  if (ns >= kMax) return Duration::max();
  if (ns <= -kMax) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

// The state that the workers and the sampler share.
struct phase {
  phase(const plat::ContextPtr& ctx, std::vector<std::unique_ptr<fileState>>& states,
        const std::vector<job>& jobs, int64_t total, const Options& opts, const std::string* none)
      : child(plat::Context::WithCancel(ctx)),
        states(states),
        jobs(jobs),
        opts(opts),
        total(total),
        current(none),
        picker(opts.Loaded->Mirrors),
        deal(jobs.size(), child.get()) {}

  plat::ContextPtr child;
  std::vector<std::unique_ptr<fileState>>& states;
  const std::vector<job>& jobs;  // handed out by index
  const Options& opts;
  int64_t total = 0;
  int filesTotal = 0;
  std::atomic<int64_t> doneBytes{0};
  std::atomic<int64_t> copiedBytes{0};
  std::atomic<int32_t> filesDone{0};
  // The manifest path of the file a worker began last; it points into the
  // manifest, which outlives the phase.
  std::atomic<const std::string*> current;
  mirrorPicker picker;
  // Jobs by index into `jobs`, in order, and the first error of a worker;
  // dealing stops with that error or when `child` ends.
  plat::Dealer deal;
};

// ErrDownload for the file of `state`; the cause alone if even that finds
// no memory.
plat::Error downloadError(const fileState& state, plat::Error cause) noexcept {
  try {
    return std::make_shared<ErrDownload>(state.f->Path, cause);
  } catch (const std::bad_alloc&) {
    return cause;
  }
}

// One job: the target held open while its bytes are fetched. A failed
// allocation on the way is an error of the job like any other: of the
// fetch (an ErrDownload) or of opening the target (unwrapped).
plat::Status runJob(phase& p, fileState& state, const job& j) {
  return plat::CatchOutOfMemory([&]() -> plat::Status {
    targetLease target(state);
    if (!target.status()) return target.status();  // as when preparing: unwrapped
    if (j.copyFrom && copyPiece(state, j, p.doneBytes)) {
      p.copiedBytes.fetch_add(j.obj.Size);
      return {};
    }
    plat::Status st = plat::CatchOutOfMemory(
        [&] { return fetchObject(p.child, p.picker, state, p.doneBytes, p.opts, j); });
    if (!st) return plat::Fail(downloadError(state, st.error()));
    return {};
  });
}

void worker(phase& p) {
  while (std::optional<size_t> i = p.deal.Next()) {
    const job& j = p.jobs[*i];
    fileState& state = *p.states[static_cast<size_t>(j.file)];
    p.current.store(&state.f->Path);
    if (plat::Status st = runJob(p, state, j); !st) {
      p.deal.Fail(st.error());
      p.child->Cancel();
      continue;
    }
    if (state.left.fetch_sub(1) == 1) p.filesDone.fetch_add(1);
  }
}

// Reports every tick until `stop` ends; samples the speed at most once a
// second and smooths it with weight 0.3 for the newest sample.
void sampler(phase& p, plat::Ticker ticker, plat::TimePoint last, const plat::Context& stop) {
  int64_t lastDone = 0;
  double speed = 0.0;
  while (std::optional<plat::TimePoint> now = ticker.Next(stop)) {
    const int64_t done = p.doneBytes.load();
    const double elapsed = std::chrono::duration<double>(*now - last).count();
    if (elapsed >= 1.0) {
      const double rate = static_cast<double>(done - lastDone) / elapsed;
      speed = speed == 0.0 ? rate : 0.3 * rate + 0.7 * speed;
      last = *now;
      lastDone = done;
    }
    // A report that finds no memory is skipped; the next tick tries again.
    plat::SkipOnOutOfMemory([&] {
      Progress report;
      report.Phase = PhaseDownload;
      report.Done = done;
      report.Total = p.total;
      report.Speed = speed;
      report.ETA = eta(p.total, done, speed);
      report.FilesDone = p.filesDone.load();
      report.FilesTotal = p.filesTotal;
      report.Current = *p.current.load();
      report.DownloadSize = p.total;
      if (p.opts.Progress) p.opts.Progress(report);
    });
  }
}

}  // namespace

plat::Status download(const plat::ContextPtr& ctx, std::vector<std::unique_ptr<fileState>>& states,
                      const std::vector<job>& jobs, int64_t total, const Options& opts,
                      downloadTally* tally) {
  static const std::string kNone;
  phase p(ctx, states, jobs, total, opts, &kNone);
  if (tally) p.doneBytes.store(tally->before);
  // Whatever the phase ends with, the pieces copied so far were not
  // downloaded.
  struct countCopies {
    phase& p;
    downloadTally* tally;
    ~countCopies() {
      if (tally) tally->copied += p.copiedBytes.load();
    }
  } counting{p, tally};
  for (const auto& s : states) {
    if (s && s->jobs > 0) ++p.filesTotal;
  }

  if (plat::Status prepared = prepareTargets(states); !prepared) {
    p.child->Cancel();
    return prepared;
  }

  phaseThreads threads;
  threads.workers = static_cast<int>(opts.Parallel);
  const plat::Ticker ticker(kSampleTick);
  const plat::TimePoint start = plat::CurrentClock().Now();
  threads.report = [&](const plat::Context& stop) { sampler(p, ticker, start, stop); };
  threads.work = [&p] { worker(p); };
  threads.startFailed = [&p] { p.child->Cancel(); };  // the jobs under way end too
  plat::Status ran = runPhase(p.deal, threads);
  plat::Error err = ran ? p.child->Err() : ran.error();
  p.child->Cancel();
  if (err) return plat::Fail(err);
  return {};
}

}  // namespace qm::install
