// The engine's working parts, shared between its phases and its tests.
// Not for use outside core/install.
#ifndef QM_CORE_INSTALL_INTERNAL_H_
#define QM_CORE_INSTALL_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/install/install.h"
#include "manifest/manifest.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/file.h"

namespace qm::install {

// The working record of one manifest file during an install.
struct fileState {
  const manifest::File* f = nullptr;  // the manifest's entry
  std::string final;                  // Dir joined with f->Path
  std::string target;                 // where downloads write: final, or final + ".qmdl"
  bool temp = false;                  // target is the temporary file
  int64_t jobs = 0;                   // objects to download
  std::atomic<int32_t> left{0};       // objects not yet downloaded
  // The open target while at least one download worker writes into it, so
  // the number of open files is bounded by the workers, not by the files.
  // fhMu guards fh and writers; the writes themselves take no lock.
  plat::File fh;
  std::mutex fhMu;
  int writers = 0;
  bool rewrite = false;  // the file is replaced or changed in this run
};

// The state's target, opened for reading and writing: a temporary target
// never through a link at its own name, a finished file (repaired in
// place) as the folder has it. Never opens anything but a regular file.
plat::Expected<plat::File> openTarget(const fileState& st);

// Prepares the target of a file with jobs before the download: a temporary
// target that is missing, a link or anything but a regular file is created
// anew; a missing finished file is created; an existing regular target
// keeps its content. Nothing stays open.
plat::Status prepareTarget(const fileState& st);

// Gives the target its manifest size and, with `durable`, makes its data
// durable, ready to be renamed into place.
plat::Status sealTarget(const fileState& st, bool durable);

// One object that must be downloaded.
struct job {
  int64_t file = 0;  // index into Manifest.Files and into the states
  manifest::Object obj;
};

// The suffix of a file being built.
inline constexpr std::string_view kTempSuffix = ".qmdl";

// Fills in the defaults of the options.
Options withDefaults(Options opts);

// --- verification ---

// Verifies every file of the manifest; see check.cc.
struct CheckOutput {
  std::vector<std::unique_ptr<fileState>> states;
  std::vector<job> jobs;
};
plat::Expected<CheckOutput> check(const plat::ContextPtr& ctx, const Options& opts);

struct FileCheck {
  std::unique_ptr<fileState> state;
  std::vector<job> jobs;
};
plat::Expected<FileCheck> checkFile(size_t i, std::atomic<int64_t>& checked, const Options& opts);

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
// with Links::kRefuse a link at `path` counts as missing too.
std::vector<size_t> badObjects(const std::string& path,
                               const std::vector<manifest::Object>& objects,
                               std::atomic<int64_t>& checked, int64_t fileSize,
                               plat::Links links = plat::Links::kFollow);

// --- object fetch ---

// The mirror ranking shared by the workers of one download phase.
class mirrorPicker {
 public:
  explicit mirrorPicker(std::vector<std::string> urls);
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

plat::Status fetchObject(const plat::ContextPtr& ctx, mirrorPicker& picker, fileState& state,
                         std::atomic<int64_t>& doneBytes, const Options& opts, const job& j);

struct RangeResult {
  int64_t received = 0;
  plat::Status status;
};
RangeResult fetchRange(const plat::ContextPtr& ctx, const std::string& url, fileState& state,
                       int64_t from, plat::Sha256& hash, std::atomic<int64_t>& doneBytes,
                       const Options& opts, const job& j);

// --- download ---

plat::Status download(const plat::ContextPtr& ctx, std::vector<std::unique_ptr<fileState>>& states,
                      const std::vector<job>& jobs, int64_t total, const Options& opts);

// --- patcher state ---

plat::Status settleBraskState(const plat::ContextPtr& ctx, bool otherRewritten, Result& result,
                              const Options& opts);
plat::Expected<std::string> fetchSmall(const plat::ContextPtr& ctx, const manifest::File& file,
                                       const Options& opts);

}  // namespace qm::install

#endif  // QM_CORE_INSTALL_INTERNAL_H_
