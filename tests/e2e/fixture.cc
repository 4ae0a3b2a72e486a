/*
 * Publishes a small signed release into a mirror folder, serves it from there and works out what a
 * correct install must leave on disk and print. Publish comes first in a test: it sets the public
 * key that Args passes on and the file and folder lists that Expected is built from. Sources, key,
 * install folder and progress file share one temporary folder that goes away with the fixture.
 */
#include "tests/e2e/fixture.h"

#include <stdlib.h>

#include <regex>
#include <sstream>

#include "core/publish/publish.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"
#include "tests/support/mirror_fixture.h"

namespace qm::test {

namespace fs = std::filesystem;

// Objects are addressed by the SHA-256 of their bytes, below a folder named by its first two hex
// digits: a hash that starts with "3fa9" is found under /objects/3f/.
std::string ObjectURLPath(const std::string& bytes) {
  std::string hash = plat::Sha256Hex(bytes);
  return "/objects/" + hash.substr(0, 2) + "/" + hash;
}

E2ETest::E2ETest() {
  std::string tmpl = (fs::temp_directory_path() / "qm_e2e_XXXXXX").string();
  work_ = ::mkdtemp(tmpl.data());
  // Only the path is chosen here. The folder is not created, so a test can tell whether the
  // command made it.
  dir_ = work_ / "game";
  progress_ = work_ / "progress.txt";
  server_ = std::make_unique<FaultServer>(mirror_.path());
}

E2ETest::~E2ETest() {
  // The server stops before any folder it may be reading from goes away. The error code keeps a
  // failed removal from throwing out of the destructor.
  server_->Stop();
  std::error_code ec;
  fs::remove_all(work_, ec);
}

// The large file is five full chunks and a short sixth one, and one file is empty. SummaryLine has
// the count and the total size of this set written into it.
std::vector<SourceFile> E2ETest::DefaultFiles() {
  return {
      {"config/user.cfg", Bytes(100, 2), /*once=*/true},
      {"data/big.pak", Bytes(5 * kChunk + 1000, 1)},
      {"data/empty.dat", ""},
      {"patcher/brask.state", Bytes(300, 3)},
      {"readme.txt", "olá, mundo\n"},
  };
}

void E2ETest::Publish(const std::vector<SourceFile>& files, const std::string& brask_state,
                      const std::vector<std::string>& dirs) {
  files_ = files;
  dirs_ = dirs;
  fs::path src = work_ / "src";
  // Files of an earlier release must not linger among the sources, or a second call would publish
  // them again.
  fs::remove_all(src);
  fs::create_directories(src);
  publish::Options opts;
  for (const SourceFile& f : files) {
    WriteFileText(src / f.path, f.content);
    if (f.once) opts.once.push_back(f.path);
  }
  fs::path key = work_ / "publisher.key";
  // Each call makes a new key, so arguments built before it carry a public key that no longer
  // matches.
  fs::remove(key);
  auto pub = publish::GenerateKeyFile(key.string());
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_TRUE(pub.has_value()) << plat::MessageOf(pub.error());
  pub_ = *pub;
  auto seed = publish::ReadKeyFile(key.string());
  ASSERT_TRUE(seed.has_value()) << plat::MessageOf(seed.error());

  opts.src = src.string();
  opts.out = mirror_.path().string();
  opts.seed = *seed;
  opts.chunk_size = kChunk;
  opts.version = version_;
  opts.parallel = parallel_;
  opts.created = "2026-12-20T00:00:00Z";
  opts.brask_state = brask_state;
  opts.dirs = dirs;
  opts.launch = "Quillmere.app";
  auto summary = publish::Publish(opts);
  ASSERT_TRUE(summary.has_value()) << plat::MessageOf(summary.error());
}

void E2ETest::PublishDefault() {
  Publish(DefaultFiles(), "patcher/brask.state", {"saves", "logs/old"});
}

std::vector<std::string> E2ETest::Args(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"-manifest", server_->URL("/manifest.json"),
                                   "-pub",      pub_,
                                   "-dir",      dir_.string(),
                                   "-progress", progress_.string()};
  // The extra arguments follow the four defaults, so a flag without a value at the end really has
  // nothing after it.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> E2ETest::ObjectRequests() const {
  std::vector<std::string> paths;
  for (const RecordedRequest& r : server_->Requests()) {
    if (r.path.rfind("/objects/", 0) == 0) paths.push_back(r.path);
  }
  return paths;
}

// The multiset drops the order, which varies with parallel downloads, but still counts an object
// that was requested twice.
std::multiset<std::string> E2ETest::ObjectRequestSet() const {
  std::vector<std::string> v = ObjectRequests();
  return {v.begin(), v.end()};
}

FolderContents E2ETest::Expected() const {
  FolderContents c;
  for (const SourceFile& f : files_) {
    c.files[f.path] = f.content;
    // Every folder above a file is expected too, up to the empty path: "data/big.pak" adds "data",
    // and "readme.txt" adds nothing. The paths must be relative, because the parent of "/" is "/"
    // again and the loop would not end.
    for (fs::path p = fs::path(f.path).parent_path(); !p.empty(); p = p.parent_path()) {
      c.dirs.insert(p.generic_string());
    }
  }
  for (const std::string& d : dirs_) {
    // Here the walk starts at the folder itself, so "logs/old" adds both "logs/old" and "logs".
    for (fs::path p = d; !p.empty(); p = p.parent_path()) c.dirs.insert(p.generic_string());
  }
  // The release the folder now holds, as it was served.
  c.files[std::string(manifest::kReleaseRecord)] = ReadFileText(mirror_.path() / "manifest.json");
  return c;
}

// Holds for the default files only: their 329092 bytes are 321.4 KB, shown without the fraction.
// The text file counts 12 bytes for 11 characters because its accented letter takes two in UTF-8.
std::string E2ETest::SummaryLine() const {
  // 5 * 65536 + 1000 + 100 + 300 + 12 bytes.
  return "versão " + version_ + ", 5 arquivos, 321 KB, espelhos [" + server_->URL("/") + "]\n";
}

void E2ETest::ExpectRunOutput(const std::string& out, const std::string& summary,
                              const std::string& closing) {
  // The length comes first because the sizes are unsigned: with a shorter output the subtraction
  // for the middle part would wrap around, and summary and closing could match the same text.
  ASSERT_GE(out.size(), summary.size() + closing.size()) << out;
  EXPECT_EQ(out.substr(0, summary.size()), summary) << out;
  EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
  // How many progress lines appear depends on timing, so each one is matched against a pattern,
  // and a run without any passes as well.
  std::string middle = out.substr(summary.size(), out.size() - summary.size() - closing.size());
  static const std::string size = R"(\d+(,\d)? (B|KB|MB|GB))";
  static const std::regex progress_line("(conferindo " + size + " de " + size + ")|(baixando " +
                                        size + " de " + size + ", " + size +
                                        R"(/s, faltam (\d+h)?(\d+m)?\d+s, \d+/\d+ arquivos))");
  std::istringstream lines(middle);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, progress_line)) << "unexpected line: " << line;
  }
}

}  // namespace qm::test
