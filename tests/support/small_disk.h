// A small tmpfs mounted for one test, to fill a disk for real. Needs Linux
// and root; where either is missing nothing is mounted and why() says so,
// for the test to skip.
#ifndef QM_TESTS_SUPPORT_SMALL_DISK_H_
#define QM_TESTS_SUPPORT_SMALL_DISK_H_

#include <filesystem>
#include <string>

namespace qm::test {

class SmallDisk {
 public:
  // Creates the folder `at` and mounts a tmpfs of `size` (as mount's
  // size= option: "8m") over it.
  SmallDisk(const std::filesystem::path& at, const std::string& size);
  // Detaches the mount; the folder stays.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_SMALL_DISK_H_
