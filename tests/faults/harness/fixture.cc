/*
 * Sets up the scratch folder and servers of a case and checks what a run left behind. ServeOn
 * starts servers over mirror_ and hands their addresses to Publish, which keeps them in mirrors_
 * for ExpectComplete to compare with the summary line. ManifestURL and Args use server 0, so
 * ServeOn has to come before them.
 */
#include "tests/faults/harness/fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "manifest/manifest.h"

namespace qm::faults {

namespace fs = std::filesystem;

FaultCase::FaultCase() {
  std::string tmpl = (fs::temp_directory_path() / "qm_faults_XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer.
  work_ = ::mkdtemp(tmpl.data());
  dir_ = work_ / "game";
}

FaultCase::~FaultCase() {
  for (auto& s : servers_) s->Stop();
  std::error_code ec;
  // remove_all could not empty work_ if a case had taken the owner's rights away. Errors go to
  // `ec`, since a destructor must not throw.
  fs::permissions(work_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(work_, ec);
}

void FaultCase::ServeOn(int n) {
  std::vector<std::string> urls;
  for (int i = 0; i < n; ++i) {
    servers_.push_back(std::make_unique<test::FaultServer>(mirror_.path()));
    urls.push_back(servers_.back()->URL("/"));
  }
  // A second call adds servers to the earlier ones but publishes the new addresses alone.
  Publish(std::move(urls));
}

void FaultCase::Publish(std::vector<std::string> mirrors) {
  mirrors_ = std::move(mirrors);
  game_.Publish(mirror_.path(), mirrors_);
}

std::multiset<std::string> FaultCase::ObjectRequests(int i) const {
  std::vector<std::string> paths;
  for (const test::RecordedRequest& r : servers_[static_cast<size_t>(i)]->Requests()) {
    paths.push_back(r.path);
  }
  return ObjectPaths(paths);
}

void FaultCase::ResetRecords() {
  for (auto& s : servers_) s->ResetRecords();
}

void FaultCase::ExpectComplete(const RunResult& r) const {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string summary = game_.SummaryLine(MirrorURLs());
  EXPECT_EQ(r.out.substr(0, summary.size()), summary) << r.out;
  EXPECT_NE(r.out.find("\npronto: "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" arquivos regravados de " +
                              std::to_string(game_.manifest().Files.size()) + "\n"))
      << r.out;
  FolderContents want = game_.Expected();
  // A run that succeeded keeps the release it installed, as it was served.
  want.files[std::string(manifest::kReleaseRecord)] =
      ReadFileText(mirror_.path() / "manifest.json");
  // The whole folder is compared, so a leftover file fails the check as much as a missing one.
  EXPECT_EQ(ReadFolder(dir_), want);
}

HeldFile::HeldFile(fs::path path) : path_(std::move(path)) {
  WriteFileText(path_, "damaged");
  held_ = std::make_unique<test::HeldOpen>(path_, /*others_only=*/true);
}

void HeldFile::Remove() {
  // From here on held_ is null, so ok, why, WaitHeld and Release must not be called any more.
  held_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it gets one try even with a timeout of 0 and a
  // last one after the final sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace qm::faults
