// The verification phase: which objects of which files must be downloaded,
// and where their bytes go.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/install/internal.h"
#include "core/install/piece_hasher.h"
#include "platform/clock.h"
#include "platform/dealer.h"
#include "platform/files.h"
#include "platform/out_of_memory.h"
#include "platform/path.h"
#include "platform/rooted.h"

namespace qm::install {
namespace {

constexpr int kCheckWorkers = 2;
constexpr Duration kCheckTick = std::chrono::milliseconds(200);

bool isBraskState(const manifest::Manifest& m, const manifest::File& f) {
  return !m.BraskState.empty() && f.Path == m.BraskState;
}

// Puts right the execute bit of an intact file in place; its bytes stay
// as they are, so the file does not count as rewritten.
plat::Status fixMode(const fileState& st) {
  auto file = plat::OpenRegular(st.final, plat::Access::kRead, plat::Links::kFollow);
  if (!file) return plat::Fail(file.error());
  if (auto mode = file->SetExecutable(st.f->Exec); !mode) return mode;
  return file->Close();
}

// Finishes a file that needs no download: a complete temporary file moves
// into place, a finished file of the wrong length is cut to size, and one
// of the wrong mode gets its mode. `seen` is what the query of the
// finished file found before it was read (the check only reads, so it
// still holds): a second query per intact file would cost a path walk.
plat::Status finishWithoutJobs(fileState& st, const plat::FileInfo& seen, changeGuard* guard) {
  if (!st.temp && seen.size == st.f->Size) {
    return seen.executable == st.f->Exec ? plat::Status{} : fixMode(st);
  }
  if (guard) {
    if (auto allowed = guard->beforeChange(); !allowed) return allowed;
  }
  st.rewrite = true;
  return finishFile(st);
}

void reportTicks(plat::Ticker ticker, const plat::Context& stop, const Options& opts,
                 const std::atomic<int64_t>& checked, const std::atomic<int32_t>& filesDone,
                 int64_t total, int filesTotal) {
  while (ticker.Next(stop)) {
    Progress p;
    p.Phase = PhaseCheck;
    p.Done = checked.load();
    p.Total = total;
    p.FilesDone = filesDone.load();
    p.FilesTotal = filesTotal;
    // A report that finds no memory is skipped; the next tick tries again.
    plat::SkipOnOutOfMemory([&] { opts.Progress(p); });
  }
}

}  // namespace

std::vector<size_t> checkOrder(const std::vector<manifest::File>& files) {
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].Size > files[b].Size; });
  return order;
}

plat::Expected<size_t> countWriter::Write(std::span<const std::byte> p) {
  w->Update(p);  // a digest accepts every byte
  n->fetch_add(static_cast<int64_t>(p.size()));
  return p.size();
}

std::vector<size_t> badObjects(const std::string& path,
                               const std::vector<manifest::Object>& objects,
                               std::atomic<int64_t>& checked, int64_t fileSize, plat::Links links,
                               const plat::Rooted* root) {
  std::vector<size_t> bad;
  auto file = root ? root->OpenRegular(path, plat::Access::kRead, links)
                   : plat::OpenRegular(path, plat::Access::kRead, links);
  if (!file) {
    for (size_t k = 0; k < objects.size(); ++k) bad.push_back(k);
    checked.fetch_add(fileSize);
    return bad;
  }
  auto size = file->Size();
  pieceHasher hasher(fileSize);
  for (size_t k = 0; k < objects.size(); ++k) {
    const manifest::Object& obj = objects[k];
    if (!size || *size < obj.Offset + obj.Size) {
      checked.fetch_add(obj.Size);
      bad.push_back(k);
      continue;
    }
    hashOutcome h = hasher.Hash(*file, obj, checked);
    if (!h.good) {
      checked.fetch_add(obj.Size - h.read);
      bad.push_back(k);
    }
  }
  return bad;
}

plat::Expected<FileCheck> checkFile(size_t i, std::atomic<int64_t>& checked, const Options& opts,
                                    changeGuard* guard, const plat::Rooted* root) {
  const plat::Rooted noRoot;
  const plat::Rooted& at = root ? *root : noRoot;
  const manifest::Manifest& m = opts.Loaded->M;
  const manifest::File& f = m.Files[i];
  auto st = std::make_unique<fileState>();
  st->f = &f;
  st->final = plat::Join(opts.Dir, f.Path);
  st->target = st->final;
  std::vector<manifest::Object> objects = m.Objects(i);

  auto info = at.Stat(st->final);
  // A pipe, socket or device where the file belongs is never opened: it is
  // replaced like a damaged file, built in the temporary file and renamed
  // over it.
  const bool odd = info && info->kind == plat::FileKind::kOther;
  if (info && !odd) {
    // A stale temporary file never survives beside a finished one.
    (void)at.Remove(st->final + std::string(kTempSuffix));
    if (info->IsDir()) return plat::Fail(plat::NewError(f.Path + " é uma pasta, esperado arquivo"));
    if (f.Once || isBraskState(m, f)) {
      checked.fetch_add(f.Size);
      return FileCheck{std::move(st), {}};
    }
  } else if (!info && !plat::IsNotExist(info.error())) {
    return plat::Fail(info.error());
  } else {
    if (isBraskState(m, f)) {  // left to the state reset at the end of the install
      checked.fetch_add(f.Size);
      return FileCheck{std::move(st), {}};
    }
    st->temp = true;
    st->target = st->final + std::string(kTempSuffix);
  }

  FileCheck out;
  const plat::Links links = st->temp ? plat::Links::kRefuse : plat::Links::kFollow;
  st->verified = true;
  for (size_t k : badObjects(st->target, objects, checked, f.Size, links, &at)) {
    out.jobs.push_back(job{static_cast<int64_t>(i), objects[k]});
  }
  if (out.jobs.empty()) {
    if (auto finished = finishWithoutJobs(*st, info ? *info : plat::FileInfo{}, guard); !finished)
      return plat::Fail(finished.error());
  }
  out.state = std::move(st);
  return out;
}

plat::Expected<CheckOutput> check(const plat::ContextPtr& ctx, const Options& opts,
                                  changeGuard* guard) {
  const manifest::Manifest& m = opts.Loaded->M;
  const int64_t total = m.TotalSize();
  const size_t n = m.Files.size();

  std::atomic<int64_t> checked{0};
  std::atomic<int32_t> filesDone{0};
  std::vector<std::unique_ptr<fileState>> states(n);
  std::vector<std::vector<job>> fileJobs(n);
  // A file that needs no reading (a missing one, for instance) takes a
  // worker a few microseconds, less than waking a sleeping thread: so a
  // free worker takes the next file itself, and nobody waits for anybody.
  // Dealing stops with the first error or when `ctx` ends. The files go
  // out largest first, so no large file is left to run alone at the end.
  const std::vector<size_t> order = checkOrder(m.Files);
  // The files' paths are walked from the folder, not from the root of the
  // file system; a folder that cannot be held open is walked to each time.
  auto opened = plat::Rooted::Open(opts.Dir);
  const plat::Rooted root = opened ? std::move(*opened) : plat::Rooted{};
  plat::Dealer deal(n, ctx.get());
  phaseThreads threads;
  threads.workers = kCheckWorkers;
  const plat::Ticker tick(kCheckTick);
  threads.report = [&](const plat::Context& stop) {
    reportTicks(tick, stop, opts, checked, filesDone, total, static_cast<int>(n));
  };
  threads.work = [&] {
    while (std::optional<size_t> dealt = deal.Next()) {
      const size_t i = order[*dealt];
      auto r = plat::CatchOutOfMemory([&] { return checkFile(i, checked, opts, guard, &root); });
      if (!r) {
        deal.Fail(r.error());
        continue;
      }
      states[i] = std::move(r->state);
      fileJobs[i] = std::move(r->jobs);
      filesDone.fetch_add(1);
    }
  };
  if (auto ran = runPhase(deal, threads); !ran) return plat::Fail(ran.error());
  if (ctx->Done()) return plat::Fail(ctx->Err());

  CheckOutput out;
  out.states = std::move(states);
  for (size_t i = 0; i < n; ++i) {
    fileState& st = *out.states[i];
    st.jobs = static_cast<int64_t>(fileJobs[i].size());
    st.left.store(static_cast<int32_t>(fileJobs[i].size()));
    if (st.jobs > 0) st.rewrite = true;
    out.jobs.insert(out.jobs.end(), fileJobs[i].begin(), fileJobs[i].end());
  }
  std::stable_sort(out.jobs.begin(), out.jobs.end(),
                   [](const job& a, const job& b) { return a.obj.Size > b.obj.Size; });
  return out;
}

}  // namespace qm::install
