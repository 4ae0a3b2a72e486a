/*
 * Sets up a temporary folder, a published game and the servers in front of it, builds the
 * command's arguments from them, and checks what a run printed and left on disk. ServeOn starts
 * the servers before it publishes, because the manifest may list their URLs. Publish records the
 * mirror list that MirrorURLs later reports, and progress_, once set, makes Args ask for a
 * progress file. ExpectComplete compares the install folder with the game's files plus the release
 * record.
 */
#include "tests/support/e2e/fixture.h"

#include <stdlib.h>

#include <regex>
#include <sstream>
#include <thread>

#include "manifest/manifest.h"

namespace qm::test {

namespace fs = std::filesystem;

EndToEnd::EndToEnd() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "qm_e2e_XXXXXX").string();
  work_ = ::mkdtemp(tmpl.data());
  dir_ = work_ / "game";
}

EndToEnd::~EndToEnd() {
  for (auto& s : servers_) s->Stop();
  std::error_code ec;
  // A case may have taken away rights on the work folder, which would keep its entries from being
  // removed. Errors go to ec, as a destructor must not throw.
  fs::permissions(work_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(work_, ec);
}

void EndToEnd::ServeOn(int n, bool listed) {
  std::vector<std::string> urls;
  for (int i = 0; i < n; ++i) {
    servers_.push_back(std::make_unique<FaultServer>(mirror_.path()));
    urls.push_back(servers_.back()->URL("/"));
  }
  // Unlisted servers still run, but the manifest then names no mirror.
  if (!listed) urls.clear();
  Publish(std::move(urls));
}

void EndToEnd::Publish(std::vector<std::string> mirrors) {
  mirrors_ = std::move(mirrors);
  game_.Publish(mirror_.path(), mirrors_);
}

void EndToEnd::ServeSmallGame(int64_t parallel) {
  MirrorSpec layout = Game::SmallSpec();
  layout.parallel = parallel;
  game_ = Game(std::move(layout));
  progress_ = work_ / "progress.txt";
  ServeOn(1, /*listed=*/false);
}

std::vector<std::string> EndToEnd::MirrorURLs() const {
  // With servers running but none listed, the first one stands in as the only mirror.
  if (mirrors_.empty() && !servers_.empty()) return {servers_[0]->URL("/")};
  return mirrors_;
}

std::vector<std::string> EndToEnd::Args(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"-manifest", ManifestURL(), "-pub",
                                   game_.pub(), "-dir",        dir_.string()};
  if (!progress_.empty()) args.insert(args.end(), {"-progress", progress_.string()});
  // The extra arguments go last, after the standard ones.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The index must be below the number of servers started; it is not checked. A multiset can hold
// the same path twice, so a repeated request need not vanish.
std::multiset<std::string> EndToEnd::ObjectRequests(int i) const {
  std::vector<std::string> paths;
  for (const RecordedRequest& r : servers_[static_cast<size_t>(i)]->Requests()) {
    paths.push_back(r.path);
  }
  return ObjectPaths(paths);
}

void EndToEnd::ResetRecords() {
  for (auto& s : servers_) s->ResetRecords();
}

void EndToEnd::ExpectComplete(const CliResult& r) const {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string summary = SummaryLine();
  // substr shortens to what is there, so output shorter than the summary fails the comparison
  // instead of throwing.
  EXPECT_EQ(r.out.substr(0, summary.size()), summary) << r.out;
  EXPECT_NE(r.out.find("\npronto: "), std::string::npos) << r.out;
  // Only the total is checked, not how many files were rewritten: with 12 files in the manifest
  // the output must end in "arquivos regravados de 12" and a newline.
  EXPECT_TRUE(r.out.ends_with(" arquivos regravados de " +
                              std::to_string(game_.manifest().Files.size()) + "\n"))
      << r.out;
  EXPECT_EQ(ReadFolder(dir_), Expected());
}

FolderContents EndToEnd::Expected() const {
  FolderContents want = game_.Expected();
  // A finished install also holds the manifest as a record, byte for byte what the mirror serves,
  // so it is added to the game's own files.
  want.files[std::string(manifest::kReleaseRecord)] =
      ReadFileText(mirror_.path() / "manifest.json");
  return want;
}

void ExpectRunOutput(const std::string& out, const std::string& summary,
                     const std::string& closing) {
  // Keeps the unsigned subtractions below from wrapping around, and the summary and closing from
  // overlapping. On failure it returns from this function only, not from the calling test.
  ASSERT_GE(out.size(), summary.size() + closing.size()) << out;
  EXPECT_EQ(out.substr(0, summary.size()), summary) << out;
  EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
  std::string middle = out.substr(summary.size(), out.size() - summary.size() - closing.size());
  static const std::string size = R"(\d+(,\d)? (B|KB|MB|GB))";
  // Accepts, for example, "baixando 1,5 MB de 20 MB, 3 MB/s, faltam 1m5s, 2/7 arquivos". Hours and
  // minutes may be missing, seconds may not.
  static const std::regex progress_line("(conferindo " + size + " de " + size + ")|(baixando " +
                                        size + " de " + size + ", " + size +
                                        R"(/s, faltam (\d+h)?(\d+m)?\d+s, \d+/\d+ arquivos))");
  std::istringstream lines(middle);
  // With nothing between summary and closing the loop does not run, so a run without progress
  // lines passes.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, progress_line)) << "unexpected line: " << line;
  }
}

HeldFile::HeldFile(fs::path path) : path_(std::move(path)) {
  WriteFileText(path_, "damaged");
  held_ = std::make_unique<HeldOpen>(path_, /*others_only=*/true);
}

void HeldFile::Remove() {
  // Lets go of the file before removing it. A file that is already gone is no error.
  held_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so even a zero timeout tests it once, and success
  // found after the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace qm::test
