// The download phase: every missing or damaged object is fetched by a pool
// of workers, largest first, into targets that are open only while a worker
// writes into them; a sampler reports a smoothed speed and the time left
// every 250 ms; the first failure stops the whole phase.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/install/internal.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/path.h"

namespace qm::install {
namespace {

constexpr Duration kSampleTick = std::chrono::milliseconds(250);

// The most download workers a phase starts. The count comes from the
// command line or from the signed manifest; a value in the millions would
// start threads until the system refused one, and that refusal ends the
// process. More workers than this gain nothing over one client's pool.
constexpr int kMaxWorkers = 64;

// The feeder's unbuffered hand-off of jobs to the workers: an offer
// completes only when a worker takes the job, or is withdrawn when the
// phase's context ends first.
class jobQueue {
 public:
  // Offers `j` until a worker takes it (true) or `ctx` ends (false).
  bool offer(const job& j, plat::Context& ctx) {
    if (ctx.Done()) return false;
    bool ended = false;
    // Registered without holding mu_: OnDone may run the callback at once.
    auto id = ctx.OnDone([this, &ended] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
    bool taken;
    {
      std::unique_lock lock(mu_);
      offered_ = j;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !offered_ || ended; });
      taken = !offered_;
      offered_.reset();
    }
    ctx.RemoveOnDone(id);
    return taken;
  }

  // The next job, or nothing once the queue is closed.
  std::optional<job> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offered_ || closed_; });
    if (!offered_) return std::nullopt;
    std::optional<job> j = std::move(offered_);
    offered_.reset();
    cv_.notify_all();
    return j;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<job> offered_;
  bool closed_ = false;
};

// Holds the first error put into it; later ones are dropped. Putting never
// waits. Read it only after every putter has been joined.
class errorSlot {
 public:
  void put(plat::Error err) {
    if (claimed_.exchange(true)) return;
    err_ = std::move(err);
  }
  plat::Error get() const { return err_; }

 private:
  std::atomic<bool> claimed_{false};
  plat::Error err_;
};

// Creates every target's folder and the targets themselves, in index
// order, one open file at a time; the first failure is returned unchanged,
// before any object is fetched.
plat::Status prepareTargets(const std::vector<std::unique_ptr<fileState>>& states) {
  for (const auto& s : states) {
    if (!s || s->jobs == 0) continue;
    if (auto st = prepareTarget(*s); !st) return st;
  }
  return {};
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

// The state that the feeder, the workers and the sampler share.
struct phase {
  phase(const plat::ContextPtr& ctx, std::vector<std::unique_ptr<fileState>>& states, int64_t total,
        const Options& opts, const std::string* none)
      : child(plat::Context::WithCancel(ctx)),
        states(states),
        opts(opts),
        total(total),
        current(none),
        picker(opts.Loaded->Mirrors) {}

  plat::ContextPtr child;
  std::vector<std::unique_ptr<fileState>>& states;
  const Options& opts;
  int64_t total = 0;
  int filesTotal = 0;
  std::atomic<int64_t> doneBytes{0};
  std::atomic<int32_t> filesDone{0};
  // The manifest path of the file a worker began last; it points into the
  // manifest, which outlives the phase.
  std::atomic<const std::string*> current;
  mirrorPicker picker;
  jobQueue queue;
  errorSlot firstError;
};

void worker(phase& p) {
  while (std::optional<job> j = p.queue.take()) {
    fileState& state = *p.states[static_cast<size_t>(j->file)];
    p.current.store(&state.f->Path);
    targetLease target(state);
    if (!target.status()) {  // as when preparing: the system's error, unwrapped
      p.firstError.put(target.status().error());
      p.child->Cancel();
      continue;
    }
    plat::Status st = fetchObject(p.child, p.picker, state, p.doneBytes, p.opts, *j);
    if (!st) {
      p.firstError.put(std::make_shared<ErrDownload>(state.f->Path, st.error()));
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
  }
}

}  // namespace

plat::Status download(const plat::ContextPtr& ctx, std::vector<std::unique_ptr<fileState>>& states,
                      const std::vector<job>& jobs, int64_t total, const Options& opts) {
  static const std::string kNone;
  phase p(ctx, states, total, opts, &kNone);
  for (const auto& s : states) {
    if (s && s->jobs > 0) ++p.filesTotal;
  }

  if (plat::Status prepared = prepareTargets(states); !prepared) {
    p.child->Cancel();
    return prepared;
  }

  plat::ContextPtr stopSampler = plat::Context::WithCancel(plat::Context::Background());
  plat::Ticker ticker(kSampleTick);
  std::thread reporting(sampler, std::ref(p), ticker, plat::CurrentClock().Now(),
                        std::cref(*stopSampler));
  std::vector<std::thread> workers;
  const int n = std::clamp(opts.Parallel, 1, kMaxWorkers);
  workers.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) workers.emplace_back(worker, std::ref(p));

  for (const job& j : jobs) {
    if (!p.queue.offer(j, *p.child)) break;
  }
  p.queue.close();
  for (std::thread& w : workers) w.join();
  stopSampler->Cancel();
  reporting.join();

  plat::Error err = p.firstError.get();
  if (!err) err = p.child->Err();
  p.child->Cancel();
  if (err) return plat::Fail(err);
  return {};
}

}  // namespace qm::install
