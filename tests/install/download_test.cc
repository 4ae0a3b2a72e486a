// The download phase against a fault-injecting mirror on 127.0.0.1: targets
// opened once, files counted done with their last job, the first failure
// ending the phase with every target closed, and the sampler's smoothed
// speed and time left on the test clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/install/internal.h"
#include "platform/files.h"
#include "tests/install/install_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_server.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"

namespace qm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeClock;
using test::Fault;
using test::FaultServer;
using test_util::kChunk;
using test_util::OpenFdsUnder;
using ::testing::IsEmpty;

// Waits (in real time) until `done` holds; false after 10 s.
template <class Pred>
bool Eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A mirror of `files`, the working records of a fresh installation folder
// (every file built in its temporary file, every object a job, largest
// first) and the reports of the phase.
class DownloadTest : public ::testing::Test {
 protected:
  void Start(std::vector<test::MirrorFile> files, FakeClock::Mode mode = FakeClock::kManual) {
    clock_ = std::make_unique<test::ScopedFakeClock>(mode);
    test::MirrorSpec layout;
    layout.chunk_size = kChunk;
    layout.files = std::move(files);
    fetch::Loaded loaded = test::BuildMirror(layout, dir_.path() / "mirror");
    server_ = std::make_unique<FaultServer>(dir_.path() / "mirror");
    loaded.Mirrors = {server_->URL("/")};
    opts_ = test_util::OptionsFor(std::move(loaded), local());
    opts_.Client = std::make_shared<fetch::Client>();
    opts_.StallTimeout = 1h;  // the test clock runs far; no transfer here stalls
    opts_.Retries = 8;
    opts_.Parallel = 4;
    opts_.Log = [](std::string_view, std::span<const plat::FmtArg>) {};
    opts_.Progress = [this](const Progress& p) { Report(p); };

    const manifest::Manifest& m = opts_.Loaded->M;
    for (size_t i = 0; i < m.Files.size(); ++i) {
      auto s = std::make_unique<fileState>();
      s->f = &m.Files[i];
      s->final = (local() / m.Files[i].Path).string();
      s->target = s->final + ".qmdl";
      s->temp = true;
      for (const auto& o : m.Objects(i)) jobs_.push_back(job{static_cast<int64_t>(i), o});
      s->jobs = static_cast<int64_t>(m.Objects(i).size());
      s->left = static_cast<int32_t>(s->jobs);
      s->rewrite = s->jobs > 0;
      states_.push_back(std::move(s));
    }
    std::stable_sort(jobs_.begin(), jobs_.end(),
                     [](const job& a, const job& b) { return a.obj.Size > b.obj.Size; });
    for (const job& j : jobs_) total_ += j.obj.Size;
  }

  void TearDown() override {
    // A test that failed half-way must not leave the phase or the server hung.
    if (running_.valid()) {
      runCtx_->Cancel();
      if (!letGoSet_.exchange(true)) letGo_.set_value();
      if (server_) server_->ReleaseStalls();
      running_.wait();
    }
    if (!letGoSet_.exchange(true)) letGo_.set_value();
  }

  // Runs the phase on another thread; `ctx` defaults to a fresh live context.
  void RunInBackground(plat::ContextPtr ctx = nullptr) {
    runCtx_ = ctx ? ctx : plat::Context::WithCancel(plat::Context::Background());
    running_ = std::async(std::launch::async, [this] { return Run(runCtx_); });
  }
  plat::Status Result() { return running_.get(); }

  // A fault that holds its answer until LetGo(), then serves `content`.
  Fault HeldUntilLetGo(std::string content) {
    std::shared_future<void> mayGo = letGo_.get_future().share();
    return Fault::Handle([mayGo, content](const httplib::Request&, httplib::Response& res) {
      mayGo.wait();
      res.set_content(content, "application/octet-stream");
    });
  }
  void LetGo() {
    if (!letGoSet_.exchange(true)) letGo_.set_value();
  }

  fs::path local() const { return dir_.path() / "local"; }

  plat::Status Run(const plat::ContextPtr& ctx = plat::Context::Background()) {
    plat::Status st = download(ctx, states_, jobs_, total_, opts_);
    returned_ = true;
    return st;
  }

  std::string ObjectPath(size_t file, size_t k) {
    return "/" + manifest::ObjectPath(opts_.Loaded->M.Objects(file)[k].Hash);
  }

  void Report(const Progress& p) {
    if (inside_.exchange(true)) overlapping_ = true;
    if (returned_) late_ = true;
    {
      std::lock_guard lock(mu_);
      reports_.push_back(p);
    }
    cv_.notify_all();
    inside_ = false;
  }

  size_t ReportCount() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }

  // One tick of the sampler on the test clock, and the report it made.
  Progress Tick() {
    const size_t before = ReportCount();
    EXPECT_TRUE(clock().WaitForWaiters(1)) << "the sampler is not waiting for its tick";
    clock().Advance(250ms);
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return reports_.size() > before; }));
    return reports_.back();
  }

  // Ticks until a report satisfies `want`; at most 400 ticks.
  template <class Pred>
  std::optional<Progress> TickUntil(Pred want) {
    for (int i = 0; i < 400; ++i) {
      Progress p = Tick();
      if (want(p)) return p;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  FakeClock& clock() { return **clock_; }

  test::ServedDir dir_;
  plat::ContextPtr runCtx_;
  std::future<plat::Status> running_;
  std::promise<void> letGo_;
  std::atomic<bool> letGoSet_{false};
  std::unique_ptr<FaultServer> server_;
  std::unique_ptr<test::ScopedFakeClock> clock_;
  Options opts_;
  std::vector<std::unique_ptr<fileState>> states_;
  std::vector<job> jobs_;
  int64_t total_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Progress> reports_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapping_{false};
  std::atomic<bool> returned_{false};  // the phase has returned
  std::atomic<bool> late_{false};      // a report came after that
};

TEST_F(DownloadTest, FetchesEveryJobIntoTargetsOpenedOnce) {
  const std::string big = test::Bytes(150000, 21), nested = test::Bytes(70000, 22);
  Start({{"big.bin", big}, {"a/b/nested.bin", nested}, {"small.txt", "hello"}});
  // An earlier, interrupted run left the big file's first object and some
  // bytes past its end; only the other objects are missing.
  test::WriteFileText(states_[0]->target,
                      big.substr(0, 65536) + std::string(90000, 'z') + std::string(10, 'e'));
  std::erase_if(jobs_, [&](const job& j) { return j.file == 0 && j.obj.Offset == 0; });
  states_[0]->jobs = states_[0]->left = 2;
  total_ -= 65536;
  // A file without jobs is not opened.
  states_[2]->jobs = states_[2]->left = 0;
  std::erase_if(jobs_, [](const job& j) { return j.file == 2; });
  total_ -= 5;

  ASSERT_TRUE(Run());

  for (const auto& s : states_) EXPECT_FALSE(s->fh.IsOpen()) << "closed after its last object";
  EXPECT_EQ(OpenFdsUnder(local()), 0);
  EXPECT_FALSE(test_util::Exists(states_[2]->target));
  EXPECT_EQ(test::ReadFileText(states_[0]->target),
            big + std::string(5536, 'z') + std::string(10, 'e'))
      << "bad objects overwritten in place, nothing truncated";
  EXPECT_EQ(test::ReadFileText(states_[1]->target), nested);
  EXPECT_EQ(server_->Count(ObjectPath(0, 0)), 0);

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(states_[1]->target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  ASSERT_EQ(::stat((local() / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_THAT(reports_, IsEmpty()) << "no tick on the test clock, no report";
}

TEST_F(DownloadTest, AFileIsDoneOnlyWhenItsLastJobHasFinished) {
  const std::string three = test::Bytes(3 * 65536, 31), other = test::Bytes(65536, 32);
  Start({{"three.bin", three}, {"other.bin", other}});
  ASSERT_EQ(states_[0]->jobs, 3);
  server_->Script(ObjectPath(0, 2), {Fault::HoldHeaders()});
  server_->Script(ObjectPath(1, 0), {HeldUntilLetGo(other)});

  RunInBackground();
  // Two of the three jobs have finished, the third is held at the mirror.
  ASSERT_TRUE(Eventually([&] { return states_[0]->left.load() == 1; }));
  ASSERT_TRUE(server_->WaitStalled(1, 10s));
  Progress twoOfThree = Tick();
  EXPECT_EQ(twoOfThree.Done, 2 * 65536);
  EXPECT_EQ(twoOfThree.FilesDone, 0);
  EXPECT_EQ(twoOfThree.FilesTotal, 2);

  server_->ReleaseStalls();
  auto allThree = TickUntil([](const Progress& p) { return p.FilesDone == 1; });
  ASSERT_TRUE(allThree);
  EXPECT_EQ(allThree->Done, 3 * 65536);
  EXPECT_EQ(states_[1]->left.load(), 1) << "the other file is still held";

  LetGo();
  ASSERT_TRUE(Result());
  EXPECT_EQ(test::ReadFileText(states_[0]->target), three);
  EXPECT_EQ(test::ReadFileText(states_[1]->target), other);
  EXPECT_EQ(states_[0]->left.load(), 0);
  EXPECT_EQ(states_[1]->left.load(), 0);
  EXPECT_FALSE(overlapping_.load());
}

TEST_F(DownloadTest, SamplerSmoothsTheSpeedAndEstimatesTheTimeLeft) {
  const std::string x = test::Bytes(2 * 65536, 41);
  Start({{"x.bin", x}, {"t.bin", "t"}});
  opts_.Parallel = 1;
  ASSERT_EQ(total_, 131073);
  for (const auto& path : {ObjectPath(0, 0), ObjectPath(0, 1), ObjectPath(1, 0)}) {
    server_->Script(path, {Fault::HoldHeaders()});
  }
  auto requested = [&](const std::string& path) {
    return Eventually([&] { return server_->Count(path) == 1 && server_->StalledNow() == 1; });
  };

  RunInBackground();
  ASSERT_TRUE(requested(ObjectPath(0, 0)));
  for (int k = 1; k <= 4; ++k) {
    Progress p = Tick();
    EXPECT_EQ(p.Phase, PhaseDownload);
    EXPECT_EQ(p.Done, 0);
    EXPECT_EQ(p.Total, 131073);
    EXPECT_EQ(p.DownloadSize, 131073);
    EXPECT_EQ(p.Speed, 0.0) << "tick " << k;
    EXPECT_EQ(p.ETA, Duration{0});
    EXPECT_EQ(p.FilesDone, 0);
    EXPECT_EQ(p.FilesTotal, 2);
    EXPECT_EQ(p.Current, "x.bin");
    EXPECT_EQ(p.Repaired, 0);
  }

  server_->ReleaseStalls();
  ASSERT_TRUE(requested(ObjectPath(0, 1)));
  for (int k = 5; k <= 7; ++k) {
    Progress p = Tick();
    EXPECT_EQ(p.Done, 65536);
    EXPECT_EQ(p.Speed, 0.0) << "no sample within a second of the last";
  }
  Progress second = Tick();  // 2 s: the speed was exactly 0, so the rate is taken whole
  EXPECT_EQ(second.Speed, 65536.0);
  EXPECT_EQ(second.ETA, Duration{1000015258});

  for (int k = 9; k <= 11; ++k) EXPECT_EQ(Tick().Speed, 65536.0);
  Progress third = Tick();  // 3 s: no new bytes
  EXPECT_DOUBLE_EQ(third.Speed, 0.7 * 65536);
  EXPECT_EQ(third.ETA, Duration{1428593226});

  server_->ReleaseStalls();
  ASSERT_TRUE(requested(ObjectPath(1, 0)));
  for (int k = 13; k <= 15; ++k) Tick();
  Progress fourth = Tick();  // 4 s
  EXPECT_EQ(fourth.Done, 131072);
  EXPECT_DOUBLE_EQ(fourth.Speed, 0.3 * 65536 + 0.7 * (0.7 * 65536));
  EXPECT_EQ(fourth.ETA, Duration{19314});
  EXPECT_EQ(fourth.FilesDone, 1);
  EXPECT_EQ(fourth.Current, "t.bin");

  // Thirty more seconds without bytes bring the speed to about 1.17; the
  // thirty-first to about 0.82, and from 1 byte per second down ETA is 0.
  Progress p;
  for (int s = 1; s <= 30; ++s) {
    for (int k = 0; k < 4; ++k) p = Tick();
  }
  EXPECT_GT(p.Speed, 1.0);
  EXPECT_EQ(p.ETA, Duration{856942688});
  for (int k = 0; k < 4; ++k) p = Tick();
  EXPECT_LE(p.Speed, 1.0);
  EXPECT_GT(p.Speed, 0.0);
  EXPECT_EQ(p.ETA, Duration{0});
  EXPECT_LT(p.Done, p.Total);

  const size_t reports = ReportCount();
  server_->ReleaseStalls();
  ASSERT_TRUE(Result());
  EXPECT_EQ(ReportCount(), reports) << "no report at the end of the phase";
  EXPECT_EQ(clock().Waiters(), 0) << "the sampler has ended with the phase";
  EXPECT_FALSE(late_.load());
  EXPECT_EQ(reports, 140u);
  EXPECT_FALSE(overlapping_.load());
}

TEST_F(DownloadTest, FirstFailureEndsThePhaseAndClosesEveryTarget) {
  Start({{"held.bin", test::Bytes(65536, 51)},
         {"missing.bin", test::Bytes(1000, 52)},
         {"later.bin", test::Bytes(500, 53)}},
        FakeClock::kAutoAdvance);
  clock().SetAutoAdvanceMinimum(300ms);  // back-offs pass at once, sampler ticks do not
  opts_.Parallel = 2;
  opts_.Retries = 1;
  server_->Script(ObjectPath(0, 0), {Fault::HoldHeaders()});
  server_->Always(ObjectPath(1, 0), Fault::Status(404));

  plat::Status st = Run();
  ASSERT_FALSE(st);
  auto failed = plat::As<ErrDownload>(st.error());
  ASSERT_TRUE(failed) << plat::MessageOf(st.error());
  EXPECT_EQ(failed->File, "missing.bin");
  const std::string url = server_->URL(ObjectPath(1, 0));
  EXPECT_EQ(plat::MessageOf(st.error()), "missing.bin: " + url + ": HTTP 404");
  auto http = plat::As<fetch::HTTPError>(st.error());
  ASSERT_TRUE(http) << "the cause is in the chain";
  EXPECT_EQ(http->Status, 404);

  for (const auto& s : states_) EXPECT_FALSE(s->fh.IsOpen()) << s->f->Path;
  EXPECT_EQ(OpenFdsUnder(local()), 0);
  EXPECT_EQ(server_->Count(ObjectPath(2, 0)), 0) << "no job handed out after the failure";
  EXPECT_TRUE(test_util::Exists(states_[2]->target)) << "every target was opened first";
}

// However many files the phase writes, a target is open only while a
// worker writes into it. Three requests for small files are held until all
// three workers wait on them: then exactly their three targets are open.
TEST_F(DownloadTest, OpenTargetsNeverOutnumberTheWorkers) {
  std::vector<test::MirrorFile> files;
  for (int i = 0; i < 300; ++i) {
    files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                     test::Bytes(200 + static_cast<size_t>(i), static_cast<uint32_t>(500 + i))});
  }
  files.push_back({"big.bin", test::Bytes(3 * kChunk, 499)});
  Start(files);
  opts_.Parallel = 3;
  std::mutex mu;
  std::condition_variable arrived;
  int requests = 0;
  int held = 0;
  int openWhileHeld = -1;
  const fs::path mirror = dir_.path() / "mirror";
  server_->Always(
      "/objects/*", Fault::Handle([&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mu);
        const int n = ++requests;
        if (n >= 100 && n < 103) {
          if (++held == 3) {
            openWhileHeld = OpenFdsUnder(local());  // every worker waits on a held request
            arrived.notify_all();
          }
          arrived.wait_for(lock, 10s, [&] { return held == 3; });
        }
        lock.unlock();
        res.set_content(test::ReadFileText(mirror / req.path.substr(1)),
                        "application/octet-stream");
      }));

  ASSERT_TRUE(Run());
  EXPECT_EQ(requests, 303);
  EXPECT_EQ(openWhileHeld, 3);
  EXPECT_EQ(OpenFdsUnder(local()), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(test::ReadFileText(states_[i]->target), files[i].content) << files[i].path;
  }
}

class CancelledDownloadTest : public DownloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelledDownloadTest, ReportsTheCancellationAndClosesEveryTarget) {
  const bool beforeStart = GetParam();
  Start({{"a.bin", test::Bytes(65536, 61)}, {"b.bin", test::Bytes(700, 62)}});
  server_->Always("/objects/*", Fault::HoldHeaders());
  auto ctx = plat::Context::WithCancel(plat::Context::Background());
  if (beforeStart) ctx->Cancel();
  RunInBackground(ctx);
  if (!beforeStart) {
    ASSERT_TRUE(server_->WaitStalled(2, 10s));
    ctx->Cancel();
  }
  plat::Status st = Result();
  ASSERT_FALSE(st);
  EXPECT_TRUE(plat::Is(st.error(), plat::ErrCanceled)) << plat::MessageOf(st.error());
  EXPECT_EQ(server_->Requests().size(), beforeStart ? 0u : 2u);
  for (const auto& s : states_) EXPECT_FALSE(s->fh.IsOpen());
  EXPECT_EQ(OpenFdsUnder(local()), 0);
  EXPECT_TRUE(test_util::Exists(states_[0]->target) && test_util::Exists(states_[1]->target));
}

INSTANTIATE_TEST_SUITE_P(When, CancelledDownloadTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "before_any_job" : "during_transfers");
});

TEST_F(DownloadTest, TargetThatCannotBeOpenedFailsBeforeAnyFetch) {
  Start({{"a.bin", test::Bytes(1000, 71)}, {"blocked/b.bin", test::Bytes(1000, 72)}});
  test::WriteFileText(local() / "blocked", "a file where a folder should be");
  plat::Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(plat::MessageOf(st.error()),
            "mkdir " + (local() / "blocked").string() + ": not a directory");
  EXPECT_TRUE(plat::As<plat::PathError>(st.error())) << "the system's error, unchanged";
  EXPECT_FALSE(plat::As<ErrDownload>(st.error()));
  EXPECT_THAT(server_->Requests(), IsEmpty());
  for (const auto& s : states_) EXPECT_FALSE(s->fh.IsOpen());
  EXPECT_EQ(OpenFdsUnder(local()), 0);
}

// The targets are made on several threads, a folder's run of them on one.
// A target that cannot be made late in a long first run still wins over
// a failure that another thread met sooner in a later folder: the error is
// the one that making them in order would have met first.
TEST_F(DownloadTest, TheFirstTargetInOrderThatCannotBeMadeIsTheError) {
  std::vector<test::MirrorFile> files;
  for (int i = 0; i < 520; ++i) {  // enough targets for two threads
    std::string n = std::to_string(i);
    files.push_back({"a/f" + std::string(3 - n.size(), '0') + n + ".bin", std::string(1, 'a')});
  }
  files.push_back({"z/b.bin", "z"});
  Start(std::move(files));
  const fileState& lastOfA = *states_[519];
  ASSERT_EQ(lastOfA.f->Path, "a/f519.bin");
  fs::create_directories(lastOfA.target);        // a folder where the target belongs
  test::WriteFileText(local() / "z", "a file");  // and a file where a folder belongs

  plat::Status st = Run();
  ASSERT_FALSE(st);
  auto path = plat::As<plat::PathError>(st.error());
  ASSERT_TRUE(path) << plat::MessageOf(st.error());
  EXPECT_EQ(path->path(), lastOfA.target) << plat::MessageOf(st.error());
  EXPECT_THAT(server_->Requests(), IsEmpty());
  EXPECT_EQ(OpenFdsUnder(local()), 0);
}

TEST_F(DownloadTest, EmptyJobListOpensNothing) {
  Start({{"a.bin", test::Bytes(1000, 81)}});
  states_[0]->jobs = states_[0]->left = 0;
  jobs_.clear();
  total_ = 0;
  EXPECT_TRUE(Run());
  EXPECT_FALSE(test_util::Exists(states_[0]->target));

  auto cancelled = plat::Context::WithCancel(plat::Context::Background());
  cancelled->Cancel();
  plat::Status st = download(cancelled, states_, jobs_, total_, opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), plat::ErrCanceled);
  EXPECT_THAT(server_->Requests(), IsEmpty());
}

// With the real clock and transfers longer than a sampler period: reports
// come from the sampler alone, one at a time, even with a slow callback.
TEST(DownloadRealClockTest, ReportsNeverOverlap) {
  test::ServedDir dir;
  test::MirrorSpec layout;
  layout.chunk_size = kChunk;
  for (int i = 0; i < 4; ++i) {
    layout.files.push_back({"f" + std::to_string(i) + ".bin", test::Bytes(65536, 90 + i)});
  }
  fetch::Loaded loaded = test::BuildMirror(layout, dir.path() / "mirror");
  FaultServer server(dir.path() / "mirror");
  // Each object takes at least 7 × 50 ms, longer than one sampler period.
  server.Always("/objects/*", Fault::Trickle(8192, 50ms));
  loaded.Mirrors = {server.URL("/")};
  Options opts = test_util::OptionsFor(std::move(loaded), dir.path() / "local");
  opts.Client = std::make_shared<fetch::Client>();
  opts.StallTimeout = 30s;
  opts.Retries = 8;
  opts.Parallel = 4;
  opts.Log = [](std::string_view, std::span<const plat::FmtArg>) {};
  std::atomic<bool> inside{false}, overlapped{false};
  std::atomic<int> reports{0};
  opts.Progress = [&](const Progress& p) {
    if (inside.exchange(true)) overlapped = true;
    EXPECT_EQ(p.Phase, PhaseDownload);
    EXPECT_EQ(p.Total, 4 * 65536);
    std::this_thread::sleep_for(5ms);  // a slow callback must not be entered twice
    ++reports;
    inside = false;
  };

  std::vector<std::unique_ptr<fileState>> states;
  std::vector<job> jobs;
  for (size_t i = 0; i < 4; ++i) {
    auto s = std::make_unique<fileState>();
    s->f = &opts.Loaded->M.Files[i];
    s->target = (dir.path() / "local" / s->f->Path).string();
    s->jobs = 1;
    s->left = 1;
    states.push_back(std::move(s));
    jobs.push_back(job{static_cast<int64_t>(i), opts.Loaded->M.Objects(i)[0]});
  }
  ASSERT_TRUE(download(plat::Context::Background(), states, jobs, 4 * 65536, opts));
  EXPECT_GE(reports.load(), 1);
  EXPECT_FALSE(overlapped.load());
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(test::ReadFileText(states[i]->target), layout.files[i].content);
  }
}

}  // namespace
}  // namespace qm::install
