// The threads of a phase: a reporter beside a group of workers, all started
// through plat::StartThread and all joined before the phase returns.
#include <vector>

#include "core/install/internal.h"
#include "platform/thread.h"

namespace qm::install {

plat::Status runPhase(plat::Dealer& deal, const phaseThreads& threads) {
  std::vector<plat::Thread> workers;
  workers.reserve(static_cast<size_t>(threads.workers));
  plat::ContextPtr stopReporter = plat::Context::WithCancel(plat::Context::Background());
  auto reporter = plat::StartThread([&] { threads.report(*stopReporter); });
  if (!reporter) return plat::Fail(reporter.error());
  // A worker that cannot start fails the phase like a failed item: the
  // workers already started take no further one.
  for (int w = 0; w < threads.workers; ++w) {
    auto started = plat::StartThread([&] { threads.work(); });
    if (!started) {
      if (threads.fail) {
        threads.fail(started.error());
      } else {
        deal.Fail(started.error());
      }
      break;
    }
    workers.push_back(std::move(*started));  // reserved: does not allocate
  }

  // Nothing from the start of the reporter to here throws.
  for (plat::Thread& w : workers) w.join();
  stopReporter->Cancel();
  reporter->join();
  if (plat::Error err = deal.FirstError()) return plat::Fail(err);
  return {};
}

}  // namespace qm::install
