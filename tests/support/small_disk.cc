/*
 * Mounts a size-limited tmpfs over a folder, or keeps the reason why it could not.
 */
#include "tests/support/small_disk.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <sys/mount.h>
#endif

namespace qm::test {

SmallDisk::SmallDisk(const std::filesystem::path& at, const std::string& size) : path_(at) {
  std::filesystem::create_directories(at);
#ifdef __linux__
  if (::geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
  } else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
  }
#else
  (void)size;
  why_ = "tmpfs mounts are only made on Linux";
#endif
}

SmallDisk::~SmallDisk() {
#ifdef __linux__
  // MNT_DETACH takes the mount out of the tree at once, even while a file in it is open; a plain
  // unmount would fail as busy.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
}

}  // namespace qm::test
