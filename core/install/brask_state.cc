// The patcher's state file: put back to the manifest's base version when it
// is missing or when anything else in the folder changed.
#include <limits>
#include <string>

#include "core/install/internal.h"
#include "platform/atomic_write.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/path.h"

namespace qm::install {
namespace {

bool alreadyRewritten(const Result& result, const std::string& path) {
  for (const std::string& p : result.Rewritten) {
    if (p == path) return true;
  }
  return false;
}

// How the state file is replaced: through its temporary name, so it is
// always either the old one or the whole new one, and durably before the
// rename, since it is never verified again once present.
plat::AtomicWriteOptions stateFileWrite(const std::string& final) {
  plat::AtomicWriteOptions how;
  how.temp = final + std::string(kTempSuffix);
  how.durable = true;
  return how;
}

// A regular file or a folder counts as present; a pipe, socket or device
// in its place is replaced like a missing file.
bool present(const std::string& final) {
  auto info = plat::Stat(final);
  return info && info->kind != plat::FileKind::kOther;
}

}  // namespace

stateResetDebt::stateResetDebt(const Options& opts) : entry_(opts.Loaded->M.BraskStateFile()) {
  if (entry_ != nullptr) final_ = plat::Join(opts.Dir, entry_->Path);
}

// A state file that holds the base version already agrees with any files.
bool stateResetDebt::holdsBase() const {
  std::atomic<int64_t> read{0};
  const std::vector<manifest::Object> whole = {{entry_->SHA256, 0, entry_->Size}};
  auto info = plat::Stat(final_);
  return info && info->kind == plat::FileKind::kRegular && info->size == entry_->Size &&
         badObjects(final_, whole, read, entry_->Size).empty();
}

plat::Status stateResetDebt::incur() {
  std::call_once(once_, [this] {
    if (entry_ == nullptr) return;
    if (auto info = plat::Stat(final_); info && info->IsDir()) return;
    if (holdsBase()) return;
    if (auto removed = plat::Remove(final_); !removed) {
      if (!plat::IsNotExist(removed.error())) outcome_ = removed;
      return;
    }
    // The missing state file must not come back after a crash while the
    // changed file stays.
    outcome_ = plat::SyncDir(plat::Dir(final_));
  });
  return outcome_;
}

plat::Expected<std::string> fetchSmall(const plat::ContextPtr& ctx, const manifest::File& file,
                                       const Options& opts) {
  const std::vector<std::string>& mirrors = opts.Loaded->Mirrors;
  // One byte more than the file lets a longer answer through to fail its hash.
  const int64_t limit = file.Size < std::numeric_limits<int64_t>::max() ? file.Size + 1 : file.Size;
  plat::Error last;
  for (int i = 0; i < opts.Retries; ++i) {
    const std::string url =
        mirrors[static_cast<size_t>(i) % mirrors.size()] + manifest::ObjectPath(file.SHA256);
    auto body = fetch::get(ctx, *opts.Client, url, limit);
    if (body) {
      if (plat::Sha256Hex(*body) == file.SHA256) return body;
      last = errMismatch;
    } else {
      last = body.error();
    }
    if (ctx->Done()) return plat::Fail(ctx->Err());
    // A plain pause: cancelling the run does not cut it short.
    plat::Sleep(backoff(i));
  }
  return plat::Fail(std::make_shared<ErrDownload>(file.Path, last));
}

plat::Status settleBraskState(const plat::ContextPtr& ctx, bool otherRewritten, Result& result,
                              const Options& opts) {
  const manifest::File* entry = opts.Loaded->M.BraskStateFile();
  if (entry == nullptr) return {};
  const std::string final = plat::Join(opts.Dir, entry->Path);
  if (present(final) && !otherRewritten) return {};
  if (alreadyRewritten(result, entry->Path)) return {};

  auto content = fetchSmall(ctx, *entry, opts);
  if (!content) return plat::Fail(content.error());
  if (auto made = plat::MkdirAll(plat::Dir(final), 0755); !made) return made;
  if (auto placed = plat::WriteFileAtomic(final, *content, stateFileWrite(final)); !placed) {
    return placed;
  }

  result.Rewritten.push_back(entry->Path);
  result.Downloaded += static_cast<int64_t>(content->size());
  const plat::FmtArg args[] = {entry->Path};
  opts.Log("estado do patcher volta para a base (%s)", args);
  return {};
}

}  // namespace qm::install
