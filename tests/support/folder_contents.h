// Reading and writing whole files and folders, for tests that compare a
// folder with what it must hold.
#ifndef QM_TESTS_SUPPORT_FOLDER_CONTENTS_H_
#define QM_TESTS_SUPPORT_FOLDER_CONTENTS_H_

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace qm::test {

// What a folder holds: every regular file by relative path with its bytes,
// every folder by relative path, and every other entry (links, pipes).
struct FolderContents {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::set<std::string> others;
  bool operator==(const FolderContents&) const = default;
};
// Empty when `root` does not exist. Links are not followed.
FolderContents ReadFolder(const std::filesystem::path& root);
void PrintTo(const FolderContents& c, std::ostream* os);

// The whole file; empty when it cannot be read or is not a regular file
// (after links), so that a pipe or device in its place fails a check
// instead of blocking it.
std::string ReadFileText(const std::filesystem::path& p);
// Replaces the file with `content`, making its parent folders first.
void WriteFileText(const std::filesystem::path& p, std::string_view content);

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_FOLDER_CONTENTS_H_
