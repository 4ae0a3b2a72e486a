/*
 * Makes a uniquely named folder, writes files into it on request and deletes the whole tree at
 * destruction.
 */
#include "tests/support/served_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qm::test {

namespace fs = std::filesystem;

ServedDir::ServedDir() {
  std::string tmpl = (fs::temp_directory_path() / "qm-served-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, so the name is final only after this call. It creates
  // the folder with mode 0700, hence the chmod.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

ServedDir::~ServedDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path ServedDir::Write(std::string_view rel, std::string_view content) const {
  // relative_path drops a leading slash: "/a/b" lands in path_/a/b, where appending it as it
  // stands would replace path_.
  fs::path p = path_ / fs::path(rel).relative_path();
  fs::create_directories(p.parent_path());
  for (fs::path dir = p.parent_path(); dir != path_ && dir != dir.root_path();
       dir = dir.parent_path()) {
    ::chmod(dir.c_str(), 0755);
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checked after close, so that a failed flush counts too.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  ::chmod(p.c_str(), 0644);
  return p;
}

}  // namespace qm::test
