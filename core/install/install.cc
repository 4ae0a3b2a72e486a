// One install or repair, from verification to the finished folder.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/install/internal.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/out_of_memory.h"
#include "platform/path.h"
#include "platform/rooted.h"

namespace qm::install {
namespace {

// The room kept free beyond the files being built.
constexpr int64_t kSpaceMargin = 64 << 20;

// a + b for non-negative sizes, held at the largest value instead of
// wrapping: the sizes come from the manifest.
int64_t addSize(int64_t a, int64_t b) {
  if (b > std::numeric_limits<int64_t>::max() - a) return std::numeric_limits<int64_t>::max();
  return a + b;
}

int64_t downloadTotal(const std::vector<job>& jobs) {
  int64_t total = 0;
  for (const job& j : jobs) total = addSize(total, j.obj.Size);
  return total;
}

// Bytes of the files that are built from nothing in a temporary file.
int64_t spaceNeeded(const std::vector<std::unique_ptr<fileState>>& states) {
  int64_t need = 0;
  for (const auto& st : states) {
    if (st->temp && st->jobs > 0) need = addSize(need, st->f->Size);
  }
  return need;
}

plat::Status checkFreeSpace(const Options& opts, int64_t counted) {
  if (!opts.FreeSpace || counted <= 0) return {};
  auto free = opts.FreeSpace(opts.Dir);
  if (!free) return {};  // an unknown amount of room is no reason to refuse
  int64_t need = addSize(counted, kSpaceMargin);
  if (*free < need) return plat::Fail(std::make_shared<ErrNoSpace>(need, *free));
  return {};
}

// Whether a file other than the patcher state is rewritten in this run.
bool rewritesOthers(const std::vector<std::unique_ptr<fileState>>& states,
                    const manifest::Manifest& m) {
  return std::ranges::any_of(
      states, [&](const auto& st) { return st->rewrite && st->f->Path != m.BraskState; });
}

// Seals every downloaded file and moves each temporary one into place,
// several folders at once (forEachTargetByFolder), every path walked from
// the run's folder held open: checked once to be the run's folder, it
// receives the files even if another folder takes its path meanwhile,
// which the check after the finish then reports. The error is that of the
// first file in manifest order that could not be finished; the files after
// it in its folder stay unfinished, as may others, which the next run's
// check finishes.
plat::Status finishDownloaded(std::vector<std::unique_ptr<fileState>>& states,
                              const manifest::Manifest& m, const Options& opts,
                              changeGuard& guard) {
  if (std::ranges::none_of(states, [](const auto& st) { return st->jobs > 0; })) return {};
  // Before the first change, as the reset of the patcher state is owed
  // from then on.
  auto allowed = rewritesOthers(states, m) ? guard.beforeChange() : guard.stillOurs();
  if (!allowed) return allowed;
  auto root = plat::Rooted::Open(opts.Dir);
  if (!root) return plat::Fail(root.error());
  if (auto ours = guard.stillOurs(); !ours) return ours;  // the folder opened is the run's
  return forEachTargetByFolder(states, [&](fileState& st) { return finishFile(st, &*root); });
}

// Finishes the downloaded files and lists the rewritten ones in manifest
// order. Returns whether a file other than the patcher state was
// rewritten.
plat::Expected<bool> finishFiles(std::vector<std::unique_ptr<fileState>>& states,
                                 const manifest::Manifest& m, const Options& opts, Result& result,
                                 changeGuard& guard) {
  if (auto finished = finishDownloaded(states, m, opts, guard); !finished) {
    return plat::Fail(finished.error());
  }
  for (const auto& st : states) {
    if (st->rewrite) result.Rewritten.push_back(st->f->Path);
  }
  return rewritesOthers(states, m);
}

// The download opens its targets by path, and a file repaired in place
// changes with the first object written into it: the folder must still be
// the run's, and the state's reset is owed, before the download starts.
plat::Status beforeDownload(const std::vector<std::unique_ptr<fileState>>& states,
                            const manifest::Manifest& m, changeGuard& guard) {
  for (const auto& st : states) {
    if (st->jobs > 0 && !st->temp && st->f->Path != m.BraskState) return guard.beforeChange();
  }
  return guard.stillOurs();
}

void report(const Options& opts, Phase phase, int64_t total, int repaired) {
  Progress p;
  p.Phase = phase;
  p.Done = total;
  p.Total = total;
  p.Repaired = repaired;
  opts.Progress(p);
}

plat::Expected<Result> install(const plat::ContextPtr& ctx, Options options) {
  const Options opts = withDefaults(std::move(options));
  const manifest::Manifest& m = opts.Loaded->M;

  if (auto made = plat::MkdirAll(opts.Dir, 0755); !made) return plat::Fail(made.error());
  // Held until the install returns; a second run on the folder fails here,
  // before it changes anything. A folder that cannot be locked at all (a
  // file system without locks) is no reason to refuse the install.
  auto lock = plat::LockFolder(opts.Dir);
  if (!lock && plat::IsLockedByOther(lock.error())) {
    return plat::Fail(std::make_shared<ErrFolderBusy>(opts.Dir, lock.error()));
  }

  // Read before anything changes; replaced only once this run succeeded.
  const recordedRelease record = readRecord(opts);
  const std::optional<manifest::Manifest>& before = record.before;

  changeGuard guard(opts, lock ? &*lock : nullptr);
  auto checked = check(ctx, opts, &guard);
  if (!checked) return plat::Fail(checked.error());
  std::vector<std::unique_ptr<fileState>>& states = checked->states;
  const std::vector<job> copiedLater = planCopies(*checked, before, opts);
  const std::vector<job>& jobs = checked->jobs;
  const int64_t firstTotal = downloadTotal(jobs);
  const int64_t total = addSize(firstTotal, downloadTotal(copiedLater));

  if (auto room = checkFreeSpace(opts, spaceNeeded(states)); !room) {
    return plat::Fail(room.error());
  }

  Result result;
  result.Checked = static_cast<int>(states.size());
  if (!jobs.empty()) {
    if (auto allowed = beforeDownload(states, m, guard); !allowed) {
      return plat::Fail(allowed.error());
    }
    downloadTally tally;
    if (auto fetched = download(ctx, states, jobs, total, opts, &tally); !fetched) {
      return plat::Fail(fetched.error());
    }
    // The pieces that several places need, from where their download
    // landed.
    tally.before = firstTotal;
    if (!copiedLater.empty()) {
      if (auto copied = download(ctx, states, copiedLater, total, opts, &tally); !copied) {
        return plat::Fail(copied.error());
      }
    }
    result.Downloaded = total - tally.copied;
  }
  report(opts, PhaseFinish, total, 0);

  auto otherRewritten = finishFiles(states, m, opts, result, guard);
  if (!otherRewritten) return plat::Fail(otherRewritten.error());

  if (!m.BraskState.empty()) {
    if (auto ours = guard.stillOurs(); !ours) return plat::Fail(ours.error());
    if (auto settled = settleBraskState(ctx, *otherRewritten, result, opts); !settled) {
      return plat::Fail(settled.error());
    }
  }
  // The folders, and success, only for the folder the run worked on.
  if (auto ours = guard.stillOurs(); !ours) return plat::Fail(ours.error());
  for (const std::string& dir : m.Dirs) {
    (void)plat::MkdirAll(plat::Join(opts.Dir, dir), 0755);  // a folder in the way is no failure
  }
  if (before) removeDropped(*before, m, opts);
  // A record that cannot be written costs the next run only the removal
  // of what it drops; the folder itself is complete. A record that holds
  // this release already stays as it is.
  auto recorded = record.same ? plat::Status{} : writeRecord(opts);
  if (!recorded) {
    const plat::FmtArg args[] = {recorded.error()};
    opts.Log("registro da versão instalada não gravado: %v", args);
  }
  report(opts, PhaseDone, total, static_cast<int>(result.Rewritten.size()));
  return result;
}

}  // namespace

// A failed allocation on the way is an error like any other.
plat::Expected<Result> Install(const plat::ContextPtr& ctx, Options options) {
  return plat::CatchOutOfMemory([&] { return install(ctx, std::move(options)); });
}

}  // namespace qm::install
