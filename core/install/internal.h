// The install engine's working parts, shared between its phases and its
// tests. Not for use outside core/install.
//
// The phases run in this order on the thread that called Install: check,
// download, finish, then the patcher state. Inside the check and download
// phases several workers run at once; what each function below allows is
// said beside it. Every function returns errors as values: errors of the
// file system, the HTTP client and the context pass up unchanged unless
// its comment names the kind that wraps them. None of them throws except
// std::bad_alloc, which Install and the phases' workers turn into
// ErrOutOfMemory.
#ifndef QM_CORE_INSTALL_INTERNAL_H_
#define QM_CORE_INSTALL_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/install/install.h"
#include "manifest/manifest.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/dealer.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/rooted.h"

namespace qm::install {

// The working record of one manifest file during an install. The check
// phase makes it on one worker; afterwards only `left`, `fh` and `writers`
// change, from download workers.
struct fileState {
  const manifest::File* f = nullptr;  // the manifest's entry
  std::string final;                  // Dir joined with f->Path
  std::string target;                 // where downloads write: final, or final + ".qmdl"
  bool temp = false;                  // target is the temporary file
  int64_t jobs = 0;                   // objects to download
  std::atomic<int32_t> left{0};       // objects not yet downloaded
  // The open target while at least one download worker writes into it, so
  // the number of open files is bounded by the workers, not by the files.
  // fhMu guards fh and writers.
  plat::File fh;
  std::mutex fhMu;
  int writers = 0;
  // Taken around each write of a fetched object into fh. The kernel lets
  // only one buffered write into a file run at a time anyway, and its
  // waiters spin on a CPU; a worker that finds the file busy here keeps
  // receiving and writes more at once later (objectSink).
  std::mutex writeMu;
  bool rewrite = false;   // the file is replaced or changed in this run
  bool verified = false;  // the check hashed every piece of the target
};

// The suffix of a file being built.
using manifest::kTempSuffix;

// --- targets (target.cc) ---
// Any thread may call these, for different states at once; the state is
// only read, except by finishFile.

// The state's target, opened for reading and writing: a temporary target
// never through a link at its own name, a finished file (repaired in
// place) as the folder has it. Never opens anything but a regular file.
// Returns the open file; the open's error otherwise (plat::OpenRegular).
plat::Expected<plat::File> openTarget(const fileState& st);

// Prepares the target of a file with jobs before the download: a temporary
// target that is missing, a link or anything but a regular file is created
// anew; a missing finished file is created; an existing regular target
// keeps its content. Nothing stays open. The first file system error is
// returned unchanged.
plat::Status prepareTarget(const fileState& st);

// The mode a new file of `f` is created with, before the file-creation
// mask: 0755 for an executable, else 0644.
unsigned creationMode(const manifest::File& f);

// Gives the target its manifest size and mode (executable or not, as
// File::SetExecutable gives it) and, with `durable`, makes its data
// durable, ready to be renamed into place. Errors as openTarget's and the
// file's own, unchanged. `root`, when given, is opts.Dir held open, from
// which the target's path is walked.
plat::Status sealTarget(const fileState& st, bool durable, const plat::Rooted* root = nullptr);

// Finishes a file whose every piece is in its target: seals the target
// (durable for a file marked once, which is never verified again), and a
// temporary target is renamed over the final name, after which `st` names
// the final file (temp false) and, for a file marked once, the folder is
// synced. The first file system error is returned unchanged; the file is
// then left as it was after the last step that succeeded. `root` as for
// sealTarget.
plat::Status finishFile(fileState& st, const plat::Rooted* root = nullptr);

// --- work by folder (folder_runs.cc) ---

// Runs `step` on each state with jobs, on up to 8 threads when there are
// enough of them to pay for threads: each thread takes the states of one
// folder at a time (consecutive states whose targets share a folder), in
// index order, and one folder's states are stepped in index order up to
// the first that fails. Returns the failure of the first state in index
// order whose step failed, unchanged, or ThreadStartError for a thread
// the system refused; no further folder is begun after a failure, but the
// folders begun meanwhile on other threads, later ones in index order
// included, are stepped to their end. `step` is called for different
// states at once.
plat::Status forEachTargetByFolder(std::vector<std::unique_ptr<fileState>>& states,
                                   const std::function<plat::Status(fileState&)>& step);

// A place on disk that may hold a piece: `path` (opened with `links`)
// from byte `offset`.
struct pieceSource {
  std::string path;
  int64_t offset = 0;
  plat::Links links = plat::Links::kRefuse;
};

// One object that must be put in place: copied from `copyFrom` when that
// proves right, else downloaded.
struct job {
  int64_t file = 0;  // index into Manifest.Files and into the states
  manifest::Object obj;
  std::optional<pieceSource> copyFrom = std::nullopt;
};

// The options with every default filled in: the download workers (the
// caller's number, else the manifest's, else 4) at least 1 and at most
// kMaxParallel, the stall time-out, the retries, silent log and progress
// functions, and a new client. Every phase below takes options made so.
Options withDefaults(Options opts);

// --- the folder's record of its release (record.cc) ---
// Called by Install on its own thread, after the folder is locked.

// What the folder's record says about the release it held when its last
// run succeeded.
struct recordedRelease {
  // That release, opened: the record at manifest::kReleaseRecord, when it
  // is a regular file (never through a link) whose signature verifies
  // against opts.Keys and that validates. Anything else, a missing record
  // included, is nullopt: no error, since a folder installed before
  // records were kept has none. Also nullopt when `same` is set.
  std::optional<manifest::Manifest> before;
  // The record holds this run's envelope byte for byte: the folder holds
  // this release already, so nothing was dropped, the record needs no
  // rewrite, and it is not opened a second time.
  bool same = false;
};
recordedRelease readRecord(const Options& opts);

// Removes what `before` listed and `now` does not place: each regular file
// (and its unfinished download) that `now` lists under no name the Mac
// takes for the same, except files marked once and the patcher's state
// file, reached only through real folders inside opts.Dir; then each
// folder emptied so, unless `now` places it. Never fails: a file that
// cannot be removed is logged and stays.
void removeDropped(const manifest::Manifest& before, const manifest::Manifest& now,
                   const Options& opts);

// Replaces the record with the envelope of opts.Loaded, through a
// temporary file; nothing when there is no envelope. The file system's
// error, unchanged.
plat::Status writeRecord(const Options& opts);

// --- phases (phase.cc) ---

// The threads of one phase. `report` runs on a thread of its own from
// before the first worker starts until the last one has ended; the context
// it is given ends then. `work` runs on `workers` threads at once and
// returns when the phase's dealer hands it nothing more. `startFailed`,
// when set, is called once a worker could not start, after the dealer
// holds that failure.
struct phaseThreads {
  int workers = 1;
  std::function<void(const plat::Context& stop)> report;
  std::function<void()> work;
  std::function<void()> startFailed;
};

// Runs a phase's threads and joins them all. Returns the dealer's first
// error (a worker's, or ThreadStartError for a worker the system refused;
// the workers already started take no further item then), or the
// reporter's start failure with no worker started. Called by the phase's
// owner; nothing between the reporter's start and the last join throws.
plat::Status runPhase(plat::Dealer& deal, const phaseThreads& threads);

// --- verification (check.cc) ---

// What the check found: one state per manifest file, in manifest order,
// and every object to download, largest first (equal sizes in file, then
// object order).
struct CheckOutput {
  std::vector<std::unique_ptr<fileState>> states;
  std::vector<job> jobs;
};

// Verifies every file of the manifest on two workers, taken in checkOrder,
// and finishes the files that need no download (finishFile; a finished
// file of the wrong length is cut). Reports PhaseCheck progress every
// 200 ms, never at the start or the end. Returns the first file's error unchanged, or the
// context's error when `ctx` ended before the end.
// `guard` (null only in tests of the verification alone) is asked before
// the verification changes a file.
class changeGuard;
plat::Expected<CheckOutput> check(const plat::ContextPtr& ctx, const Options& opts,
                                  changeGuard* guard = nullptr);

// The order in which the check's workers take the files: largest first,
// equal sizes in manifest order. Workers that take whole files in this
// order end apart by at most the time of the last file one of them took,
// a small one, unless a single file outweighs all the others.
std::vector<size_t> checkOrder(const std::vector<manifest::File>& files);

// Verifies file `i` of the manifest, adding every byte of it to `checked`
// exactly once, whatever is found. Safe on several workers at once for
// different files. Errors: "<path> é uma pasta, esperado arquivo" for a
// folder where the file belongs; a failed query other than "missing" and
// finishFile's errors, unchanged. `root`, when given, is opts.Dir held
// open, from which the file's paths are walked.
struct FileCheck {
  std::unique_ptr<fileState> state;
  std::vector<job> jobs;
};
plat::Expected<FileCheck> checkFile(size_t i, std::atomic<int64_t>& checked, const Options& opts,
                                    changeGuard* guard = nullptr,
                                    const plat::Rooted* root = nullptr);

// A byte sink that counts: every byte that `w` accepts is added to `*n` at
// once, so a progress reader sees the counter grow while a file is hashed.
struct countWriter {
  plat::Sha256* w;
  std::atomic<int64_t>* n;
  // Passes `p` to `w` and returns the count `w` accepted.
  plat::Expected<size_t> Write(std::span<const std::byte> p);
};

// Indexes of the objects of `path` that are not present intact. Only a
// regular file is read (never a pipe or device, which count as missing);
// with Links::kRefuse a link at `path` counts as missing too. Every byte
// of `fileSize` is added to `checked`; nothing fails. `root` as for
// checkFile.
std::vector<size_t> badObjects(const std::string& path,
                               const std::vector<manifest::Object>& objects,
                               std::atomic<int64_t>& checked, int64_t fileSize,
                               plat::Links links = plat::Links::kFollow,
                               const plat::Rooted* root = nullptr);

// --- copies (copy.cc) ---

// Gives each job of `checked` whose piece is already on disk a place to
// copy it from: a piece the check found intact in this release's files,
// or one of the files `before` (the folder's record) placed at a path the
// new release does not use. Of the jobs whose piece no place has, the
// first keeps its place in checked.jobs and is downloaded; the others are
// taken out and returned, each to copy from where the first lands, after
// the download phase. Only reads the file system's names. On the thread
// that called Install.
std::vector<job> planCopies(CheckOutput& checked, const std::optional<manifest::Manifest>& before,
                            const Options& opts);

// Copies the piece of `j` from j.copyFrom into the open target of `state`
// at its place, proving it by size and SHA-256 as it is written, and
// counts its bytes into `doneBytes`. False when the source cannot be read
// or proves wrong (what was counted is taken out again, and what was
// written is left for the download to overwrite). Safe on several workers
// at once, as fetchObject is.
bool copyPiece(const fileState& state, const job& j, std::atomic<int64_t>& doneBytes);

// --- object fetch (mirror_picker.cc, fetch_object.cc) ---

// The mirror ranking shared by the workers of one download phase: the
// mirror with the fewest recent failures, ties to the lowest index. Any
// number of workers may call it at once.
class mirrorPicker {
 public:
  explicit mirrorPicker(std::vector<std::string> urls);
  // The best mirror, other than `exclude` while there are others.
  int pick(int exclude);
  void fail(int i);
  void ok(int i);
  const std::string& url(int i) const { return urls_[static_cast<size_t>(i)]; }
  int64_t fails(int i);  // for tests

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
  std::vector<int64_t> fails_;
};

// The pause after failed attempt `i`: 0.5 s, 1, 2, 4, 8, then 15 s.
Duration backoff(int i);

// Fetches object `j` into the open target of `state` (state.fh, held by
// the caller) and proves it by size and SHA-256, trying mirrors from
// `picker` with back-off between failed attempts and waits for busy
// servers. Bytes are counted into `doneBytes` as they are written, and
// taken out again for an attempt that fails. Returns nothing once the
// object is in place; otherwise the last attempt's error (an HTTPError,
// errMismatch, errNoRange, "unexpected EOF", a stall's
// plat::ErrDeadlineExceeded or the client's error, unchanged), a
// writeError at once, or the context's error when `ctx` ends. Safe on
// several workers at once, also for one state.
plat::Status fetchObject(const plat::ContextPtr& ctx, mirrorPicker& picker, fileState& state,
                         std::atomic<int64_t>& doneBytes, const Options& opts, const job& j);

// One request for object `j` at `url` from byte `from` on, its body
// written into state.fh and added to `hash`. `received` counts what was
// written, whatever the outcome.
struct RangeResult {
  int64_t received = 0;
  plat::Status status;
};
RangeResult fetchRange(const plat::ContextPtr& ctx, const std::string& url, fileState& state,
                       int64_t from, plat::Sha256& hash, std::atomic<int64_t>& doneBytes,
                       const Options& opts, const job& j);

// --- download (download.cc) ---

// What one round of downloading has to say of the others: the bytes done
// before it began (its progress counts on from there), and the bytes of
// the pieces copied instead of downloaded, which it adds to, however it
// ends.
struct downloadTally {
  int64_t before = 0;
  int64_t copied = 0;
};

// Puts every job in place on opts.Parallel workers, in the order given,
// into the prepared targets: copied from its copyFrom when that proves
// right (copyPiece), else fetched (fetchObject). Reports PhaseDownload
// progress of `total` bytes every 250 ms.
// Returns nothing when every job is done; else the first failure: a
// target that could not be prepared or opened (unchanged), an ErrDownload
// around a fetch's error, ThreadStartError for a worker the system
// refused, or the context's error.
plat::Status download(const plat::ContextPtr& ctx, std::vector<std::unique_ptr<fileState>>& states,
                      const std::vector<job>& jobs, int64_t total, const Options& opts,
                      downloadTally* tally = nullptr);

// --- patcher state (brask_state.cc) ---

// Puts the patcher's state file back to the manifest's version when it is
// missing or `otherRewritten`, and lists it in `result`. Errors: fetchSmall's,
// or the write's, unchanged.
// The reset of the patcher's state is owed from the moment another file of
// the folder changes. The debt is written into the folder itself before the
// first such change: the state file is removed (durably), so that a run
// that ends before the reset, killed or failed, leaves it missing, and the
// next run's reset restores it. A state file that already holds the base
// version owes nothing and stays. Safe to use from several threads.
class stateResetDebt {
 public:
  // No debt can arise when the manifest names no listed state file.
  explicit stateResetDebt(const Options& opts);
  // Called before a file other than the state changes: removes the state
  // file the first time (a folder in its place is left to the reset, which
  // then fails); later calls return the first outcome.
  plat::Status incur();

 private:
  bool holdsBase() const;

  const manifest::File* entry_;  // the state file's entry, or null
  std::string final_;            // its path in the folder
  std::once_flag once_;
  plat::Status outcome_;
};

// --- guarding the folder (change_guard.cc) ---

// What must hold before the install changes the folder: the folder at Dir
// is still the one the run locked (the lock holds the folder, while the run
// works by path, so a folder moved away mid-run and another made in its
// place must not receive this run's files or its success), and, before a
// file other than the patcher's state changes, the state's reset is owed.
// Safe to use from several threads.
class changeGuard {
 public:
  // `locked`: the folder's lock, or null when its file system has no locks
  // (the folder then cannot be told from another at its path).
  changeGuard(const Options& opts, const plat::File* locked);
  // ErrFolderMoved once Dir leads to another folder (or none).
  plat::Status stillOurs() const;
  // stillOurs, then the state's reset is owed; before a file other than
  // the state changes.
  plat::Status beforeChange();

 private:
  std::string dir_;
  const plat::File* locked_;
  stateResetDebt debt_;
};

plat::Status settleBraskState(const plat::ContextPtr& ctx, bool otherRewritten, Result& result,
                              const Options& opts);
// The whole content of a small manifest file, fetched into memory and
// proven by its SHA-256; else an ErrDownload around the last error, or the
// context's error.
plat::Expected<std::string> fetchSmall(const plat::ContextPtr& ctx, const manifest::File& file,
                                       const Options& opts);

}  // namespace qm::install

#endif  // QM_CORE_INSTALL_INTERNAL_H_
