// The threads of a phase: a reporter beside a group of workers, all started
// through plat::StartThread and all joined before the phase returns.
#include <vector>

#include "core/install/internal.h"
#include "platform/thread.h"

namespace qm::install {

plat::Status runPhase(plat::Dealer& deal, const phaseThreads& threads) {
  plat::ContextPtr stopReporter = plat::Context::WithCancel(plat::Context::Background());
  auto reporter = plat::StartThread([&] { threads.report(*stopReporter); });
  if (!reporter) return plat::Fail(reporter.error());
  // A worker that cannot start fails the phase like a failed item: the
  // workers already started take no further one.
  const auto want = static_cast<size_t>(threads.workers);
  std::vector<plat::Thread> workers = deal.StartWorkers(want, threads.work);
  if (workers.size() < want && threads.startFailed) threads.startFailed();

  // Nothing from the start of the reporter to here throws.
  for (plat::Thread& w : workers) w.join();
  stopReporter->Cancel();
  reporter->join();
  if (plat::Error err = deal.FirstError()) return plat::Fail(err);
  return {};
}

}  // namespace qm::install
