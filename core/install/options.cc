// The options' defaults, filled in once before any phase runs.
#include <algorithm>
#include <chrono>

#include "core/install/internal.h"

namespace qm::install {

Options withDefaults(Options opts) {
  if (opts.Parallel < 1) opts.Parallel = opts.Loaded ? opts.Loaded->M.Parallel : 0;
  opts.Parallel = opts.Parallel < 1 ? 4 : std::min(opts.Parallel, Options::kMaxParallel);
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
