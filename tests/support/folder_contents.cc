#include "tests/support/folder_contents.h"

#include <fstream>
#include <sstream>

namespace qm::test {

namespace fs = std::filesystem;

FolderContents ReadFolder(const fs::path& root) {
  FolderContents c;
  std::error_code ec;
  if (!fs::exists(root, ec)) return c;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_symlink()) {
      c.others.insert(rel);
    } else if (e.is_directory()) {
      c.dirs.insert(rel);
    } else if (e.is_regular_file()) {
      c.files[rel] = ReadFileText(e.path());
    } else {
      c.others.insert(rel);
    }
  }
  return c;
}

void PrintTo(const FolderContents& c, std::ostream* os) {
  *os << "{";
  for (const auto& [path, content] : c.files) *os << " " << path << "(" << content.size() << ")";
  for (const auto& d : c.dirs) *os << " " << d << "/";
  for (const auto& o : c.others) *os << " " << o << "(other)";
  *os << " }";
}

std::string ReadFileText(const fs::path& p) {
  // Nothing but a regular file (after links) is read: a pipe or a device
  // left where a file belongs would block the check or never end it.
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return {};
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileText(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace qm::test
