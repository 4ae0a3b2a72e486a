// The install engine: brings a folder into exactly the state a loaded
// manifest describes, downloading only missing or damaged pieces.
//
// Install() verifies every file piece by piece (2 workers), refuses a
// download that cannot fit on the disk, fetches the missing pieces in
// parallel from the mirrors (resume, retries, back-off, busy waits, mirror
// ranking), finishes files through temporary ".qmdl" files, restores the
// patcher's state file when needed, and creates the manifest's folders.
// An interrupted or failed run leaves every intact piece on disk, so the
// next run continues where it stopped.
#ifndef QM_CORE_INSTALL_INSTALL_H_
#define QM_CORE_INSTALL_INSTALL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch/fetch.h"
#include "core/install/errors.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/gofmt.h"

namespace qm::install {

using Duration = plat::Duration;

enum Phase : int {
  PhaseCheck = 0,     // the folder's files are being verified
  PhaseDownload = 1,  // missing and damaged pieces are being downloaded
  PhaseFinish = 2,    // files are being finished
  PhaseDone = 3,      // the install or repair is complete
};

struct Progress {
  install::Phase Phase = PhaseCheck;
  int64_t Done = 0;   // bytes
  int64_t Total = 0;  // bytes
  double Speed = 0;   // bytes per second
  Duration ETA{0};
  int FilesDone = 0;
  int FilesTotal = 0;
  std::string Current;  // manifest path of the file a worker took up last
  int Repaired = 0;
  int64_t DownloadSize = 0;  // bytes
};

// A log message: a format text (%s, %d, %v) and its values. Called from
// several download workers at once; each call must come out whole.
using LogFunc = std::function<void(std::string_view format, std::span<const plat::FmtArg> args)>;
// Progress reports; never called twice at the same time.
using ProgressFunc = std::function<void(const Progress&)>;
// Free bytes for an unprivileged user on the volume holding a path.
using FreeSpaceFunc = std::function<plat::Expected<int64_t>(const std::string& path)>;

struct Options {
  std::string Dir;                              // required
  std::shared_ptr<const fetch::Loaded> Loaded;  // required
  std::shared_ptr<fetch::Client> Client;        // null: a new client
  // Download workers: below 1, the manifest's number, else 4; never more
  // than kMaxParallel. The count comes from the command line or from the
  // signed manifest; a value in the millions would start threads until the
  // system refused one, failing a run that fewer workers would finish, and
  // more workers than this gain nothing over one client's pool.
  int64_t Parallel = 0;
  static constexpr int64_t kMaxParallel = 64;
  ProgressFunc Progress;     // null: silent
  LogFunc Log;               // null: silent
  Duration StallTimeout{0};  // 0: 30 s
  int Retries = 0;           // 0: 8
  FreeSpaceFunc FreeSpace;   // null: no free-space check
  // The accepted public keys (base64 Ed25519). The folder's record of the
  // release it held is used only when one of them signed it; empty: the
  // record is not read, and nothing the earlier release listed is removed.
  std::vector<std::string> Keys;
};

struct Result {
  int64_t Downloaded = 0;              // bytes
  std::vector<std::string> Rewritten;  // manifest paths, manifest order
  int Checked = 0;                     // files verified
};

// Runs one install or repair of options.Dir. Returns the Result, or the
// error of the first step that failed (unchanged).
plat::Expected<Result> Install(const plat::ContextPtr& ctx, Options options);

}  // namespace qm::install

#endif  // QM_CORE_INSTALL_INSTALL_H_
