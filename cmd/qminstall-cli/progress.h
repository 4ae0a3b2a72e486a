// The progress callback: console lines on standard output and the progress
// file that the Mac app reads ("<percentage>|<status text>\n").
//
// At most one report per second passes (the first one and PhaseDone always
// do); the test comes before any formatting, so a report that does not pass
// costs one clock reading. The progress file is replaced whole through
// "<path>.tmp" and a rename, so a reader never sees a partial line; failing
// to write it is silent and leaves the previous file as it was.
#ifndef QM_CMD_QMINSTALL_CLI_PROGRESS_H_
#define QM_CMD_QMINSTALL_CLI_PROGRESS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/install/install.h"
#include "platform/context.h"

namespace qm::cli {

// done * 100 / total, the fraction cut off; 0 when total is below 1.
int64_t Percent(int64_t done, int64_t total);

// `eta` rounded to whole seconds (halves away from zero) and written as
// "45s", "2m5s", "1h0m0s", "0s".
std::string TimeLeftText(plat::Duration eta);

// The speed in bytes per second, cut toward zero, as HumanBytes writes it.
std::string SpeedText(double bytes_per_second);

// The status text of the progress file for `p`'s phase.
std::string StatusText(const install::Progress& p);

// The progress file's content for `p`: "<percentage>|<status>\n".
std::string ProgressFileLine(const install::Progress& p);

// The console line for `p`, or "" for a phase that shows none.
std::string ConsoleLine(const install::Progress& p);

// The progress callback of one run. Reports come one at a time (never
// concurrently), so it holds no lock.
class ProgressReporter {
 public:
  // `progress_path` empty: no progress file. Console lines go to `console_fd`.
  ProgressReporter(std::string progress_path, int console_fd);

  void Report(const install::Progress& p);
  install::ProgressFunc Callback();

 private:
  bool Throttled(const install::Progress& p);

  std::string path_;
  int console_fd_;
  std::optional<plat::TimePoint> last_report_;
};

}  // namespace qm::cli

#endif  // QM_CMD_QMINSTALL_CLI_PROGRESS_H_
