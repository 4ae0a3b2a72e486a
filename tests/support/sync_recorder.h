// Records, while it lives, the name of every file and folder the program
// syncs to the disk (through the seam of platform/file.h), in order. One at
// a time per process.
#ifndef QM_TESTS_SUPPORT_SYNC_RECORDER_H_
#define QM_TESTS_SUPPORT_SYNC_RECORDER_H_

#include <string>
#include <vector>

namespace qm::test {

class SyncRecorder {
 public:
  SyncRecorder();
  ~SyncRecorder();
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  std::vector<std::string> Names() const;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_SYNC_RECORDER_H_
