// A regular file whose opening waits until the test lets it go: the way to
// hold a verification worker (or a whole run) at a chosen file for as long
// as a test needs, without a pipe or a device, which the program never
// opens.
//
//   HeldOpen held(dir / "docs/notes.txt");           // the file must exist
//   if (!held.ok()) GTEST_SKIP() << held.why();
//   ... start the run ...
//   ASSERT_TRUE(held.WaitHeld(10s));                 // a thread waits in open()
//   held.Release();                                  // it, and every later open, goes on
//
// It uses the kernel's permission events for opens (fanotify, which needs
// root). Opens by the thread that serves the events are never held; with
// `others_only`, opens by any thread of the test process pass at once too,
// so the test may read the file while a child process is held.
#ifndef QM_TESTS_SUPPORT_HELD_OPEN_H_
#define QM_TESTS_SUPPORT_HELD_OPEN_H_

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class HeldOpen {
 public:
  explicit HeldOpen(const std::filesystem::path& file, bool others_only = false);
  // Lets every held open go on.
  ~HeldOpen();
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }

  // Waits until an open of the file is being held.
  bool WaitHeld(std::chrono::milliseconds timeout);
  // Lets the held opens go on; later ones pass at once.
  void Release();

 private:
  void Serve();
  void Answer(int event_fd, bool allow_now);

  int fd_ = -1;
  bool others_only_ = false;
  std::string why_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<int> held_;  // event descriptors waiting for an answer
  int wake_[2] = {-1, -1};
  std::thread server_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_HELD_OPEN_H_
