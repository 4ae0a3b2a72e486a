#include <algorithm>
#include <chrono>
#include <limits>

#include "core/install/internal.h"

namespace qm::install {

Options withDefaults(Options opts) {
  if (opts.Parallel < 1) {
    int64_t fromManifest = opts.Loaded ? opts.Loaded->M.Parallel : 0;
    // The manifest's number is 64-bit; never let it wrap into an int.
    constexpr int64_t kMax = std::numeric_limits<int>::max();
    opts.Parallel = fromManifest >= 1 ? static_cast<int>(std::min(fromManifest, kMax)) : 4;
  }
  // The front end never passes negative values; treating them like 0 keeps
  // every object downloaded and verified at least once.
  if (opts.StallTimeout <= Duration{0}) opts.StallTimeout = std::chrono::seconds(30);
  if (opts.Retries <= 0) opts.Retries = 8;
  if (!opts.Log) opts.Log = [](std::string_view, std::span<const plat::FmtArg>) {};
  if (!opts.Progress) opts.Progress = [](const Progress&) {};
  if (!opts.Client) opts.Client = fetch::NewClient();
  return opts;
}

}  // namespace qm::install
