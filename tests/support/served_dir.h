// A fresh folder for a test server to serve, removed with its contents at
// destruction. It is created world-readable and traversable (mode 0755)
// under the system temp folder, because nginx's worker may run as another
// user than the test.
#ifndef QM_TESTS_SUPPORT_SERVED_DIR_H_
#define QM_TESTS_SUPPORT_SERVED_DIR_H_

#include <filesystem>
#include <string_view>

namespace qm::test {

class ServedDir {
 public:
  ServedDir();
  ~ServedDir();
  ServedDir(const ServedDir&) = delete;
  ServedDir& operator=(const ServedDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` at the relative path `rel`, creating folders (0755)
  // and the file (0644).
  std::filesystem::path Write(std::string_view rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_SERVED_DIR_H_
