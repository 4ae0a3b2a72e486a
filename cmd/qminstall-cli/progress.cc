/*
 * Each progress snapshot passes one shared throttle and then yields two separate texts, one
 * replacing the progress file and one going to the console. Callback gives the engine a function
 * that leads to Report, which asks Throttled first and formats only what passes. The formatters
 * are free functions that keep no state here; the time of the last accepted report is what carries
 * over between calls.
 */
#include "cmd/qminstall-cli/progress.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/errors/human_bytes/human_bytes.h"
#include "platform/atomic_write.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace qm::cli {

namespace {

constexpr plat::Duration kThrottle = std::chrono::seconds(1);
constexpr int64_t kSecond = 1'000'000'000;

// The byte count of a speed, cut toward zero; values a signed 64-bit count
// cannot hold are clamped (NaN counts as 0).
int64_t WholeBytes(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
  // The bound is 2^63, one above the largest int64_t, so equality has to clamp too: casting 2^63
  // itself is undefined.
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string DownloadStatus(const install::Progress& p) {
  return errors::HumanBytes(p.Done) + " de " + errors::HumanBytes(p.Total) + " \u00b7 " +
         SpeedText(p.Speed) + "/s \u00b7 faltam " + TimeLeftText(p.ETA);
}

}  // namespace

int64_t Percent(int64_t done, int64_t total) {
  if (total < 1) return 0;
  // The product is formed in 128 bits so huge byte counts cannot overflow.
  __extension__ using Wide = __int128;
  return static_cast<int64_t>(static_cast<Wide>(done) * 100 / total);
}

std::string TimeLeftText(plat::Duration eta) {
  int64_t ns = eta.count();
  int64_t secs = ns / kSecond;
  // The remainder carries the sign of `eta`, so each half is tested on its own side: 1.5 s gives 1
  // and 500,000,000 and becomes 2, while -1.5 s becomes -2.
  int64_t rest = ns % kSecond;
  if (rest >= kSecond / 2) ++secs;
  if (rest <= -kSecond / 2) --secs;

  std::string text;
  uint64_t left = static_cast<uint64_t>(secs);
  if (secs < 0) {
    text = "-";
    left = 0 - left;
  }
  uint64_t h = left / 3600, m = left / 60 % 60, s = left % 60;
  if (h > 0) text += std::to_string(h) + "h";
  // Minutes stay once hours are shown, even when zero: 3,600 s reads "1h0m0s" and 3,725 s reads
  // "1h2m5s".
  if (h > 0 || m > 0) text += std::to_string(m) + "m";
  text += std::to_string(s) + "s";
  return text;
}

std::string SpeedText(double bytes_per_second) {
  return errors::HumanBytes(WholeBytes(bytes_per_second));
}

std::string StatusText(const install::Progress& p) {
  switch (p.Phase) {
    case install::PhaseCheck:
      return "Conferindo os arquivos...";
    case install::PhaseDownload:
      return DownloadStatus(p);
    case install::PhaseFinish:
      return "";
    case install::PhaseDone:
      return "Pronto";
  }
  return "";
}

std::string ProgressFileLine(const install::Progress& p) {
  // Percent gives 0 for a total of 0, so a finished run with nothing to count needs the fixed 100.
  int64_t percent = p.Phase == install::PhaseDone ? 100 : Percent(p.Done, p.Total);
  return std::to_string(percent) + "|" + StatusText(p) + "\n";
}

std::string ConsoleLine(const install::Progress& p) {
  switch (p.Phase) {
    case install::PhaseCheck:
      return "conferindo " + errors::HumanBytes(p.Done) + " de " + errors::HumanBytes(p.Total) +
             "\n";
    case install::PhaseDownload:
      return "baixando " + errors::HumanBytes(p.Done) + " de " + errors::HumanBytes(p.Total) +
             ", " + SpeedText(p.Speed) + "/s, faltam " + TimeLeftText(p.ETA) + ", " +
             std::to_string(p.FilesDone) + "/" + std::to_string(p.FilesTotal) + " arquivos\n";
    default:
      return "";
  }
}

ProgressReporter::ProgressReporter(std::string progress_path, int console_fd)
    : path_(std::move(progress_path)), console_fd_(console_fd) {}

bool ProgressReporter::Throttled(const install::Progress& p) {
  plat::TimePoint now = plat::CurrentClock().Now();
  // Dropped reports leave last_report_ alone, so the second is counted from the last one let
  // through; moving it each time would silence a steady stream.
  if (p.Phase != install::PhaseDone && last_report_ && now - *last_report_ < kThrottle) {
    return true;
  }
  last_report_ = now;
  return false;
}

void ProgressReporter::Report(const install::Progress& p) {
  if (Throttled(p)) return;
  // Replaced whole through path_ + ".tmp", never written through a link
  // planted there; a failure leaves the file as it was for the next report.
  if (!path_.empty()) (void)plat::WriteFileAtomic(path_, ProgressFileLine(p));
  std::string line = ConsoleLine(p);
  if (!line.empty()) plat::WriteAll(console_fd_, line);
}

install::ProgressFunc ProgressReporter::Callback() {
  // The callback keeps a bare pointer to this reporter, which must outlive it and stay at the same
  // address.
  return [this](const install::Progress& p) { Report(p); };
}

}  // namespace qm::cli
