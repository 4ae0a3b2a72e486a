/*
 * Collects the names reported to a process-wide sync observer in one mutex-guarded list, which
 * each new recorder empties and Names copies out under the lock.
 */
#include "tests/support/sync_recorder.h"

#include <mutex>

#include "platform/file.h"

namespace qm::test {
namespace {

std::mutex mu;
std::vector<std::string> names;

void Record(const std::string& name) {
  std::lock_guard lock(mu);
  names.push_back(name);
}

}  // namespace

SyncRecorder::SyncRecorder() {
  std::lock_guard lock(mu);
  names.clear();
  plat::SetSyncObserverForTest(Record);
}

SyncRecorder::~SyncRecorder() { plat::SetSyncObserverForTest(nullptr); }

std::vector<std::string> SyncRecorder::Names() const {
  std::lock_guard lock(mu);
  return names;
}

}  // namespace qm::test
