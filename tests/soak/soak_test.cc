// Fifty installs in a row (Install, in this process) against a mirror that
// misbehaves at random, with the folder damaged at random between them.
// Each run ends with the exact folder, or with a clean failure that keeps
// every intact piece and is followed by a run that succeeds. Open
// descriptors and threads do not grow from run to run.
//
// The seed is fixed, so that every run (CI's included) plays the same
// faults, and printed; QM_SOAK_SEED=<seed> plays another one and
// QM_SOAK_SEED=random draws a new one, printed for replay. Back-offs and
// busy pauses pass on a test clock; a driver thread moves it forward so
// that progress tickers tick and stall timers fire.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "core/install/install.h"
#include "platform/context.h"
#include "platform/http.h"
#include "tests/support/e2e/game.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_server.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;

constexpr int kRuns = 50;
constexpr uint64_t kFixedSeed = 20261220;

uint64_t SeedForThisRun() {
  const char* s = std::getenv("QM_SOAK_SEED");
  if (s == nullptr || *s == '\0') return kFixedSeed;
  if (std::string_view(s) == "random") {
    return std::random_device{}() * uint64_t{0x9E3779B97F4A7C15};
  }
  return std::strtoull(s, nullptr, 10);
}

int CountEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}
int OpenDescriptors() { return CountEntries("/proc/self/fd") - 1; }  // the iterator's own
int Threads() { return CountEntries("/proc/self/task"); }

test::MirrorSpec SoakGame() {
  test::MirrorSpec layout;
  layout.files = {
      {"bin/game.exe", test::Bytes(5 * 65536 + 123, 21)},
      {"config/user.cfg", test::Bytes(90, 22), /*once=*/true},
      {"data/a.pak", test::Bytes(3 * 65536, 23)},
      {"data/b.pak", test::Bytes(65537, 24)},
      {"data/c.dat", test::Bytes(40000, 25)},
      {"data/empty.dat", ""},
      {"patcher/brask.state", test::Bytes(256, 26)},
      {"readme.txt", "olá\n"},
  };
  layout.brask_state = "patcher/brask.state";
  layout.dirs = {"saves", "logs/old"};
  return layout;
}

// Moves the test clock forward while a run goes on.
class ClockDriver {
 public:
  explicit ClockDriver(test::FakeClock& clock)
      : thread_([this, &clock] {
          while (!stop_.load()) {
            clock.Advance(10ms);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~ClockDriver() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Soak : public ::testing::Test {
 protected:
  Soak() : seed_(SeedForThisRun()), rng_(seed_), game_(SoakGame()) {
    std::cout << "soak seed " << seed_ << " (QM_SOAK_SEED=" << seed_ << " replays it)\n";
    RecordProperty("seed", std::to_string(seed_));
    test::BuildMirror(game_.layout(), mirror_.path());
    server_ = std::make_unique<test::FaultServer>(mirror_.path());
    loaded_ = std::make_shared<fetch::Loaded>();
    loaded_->M = game_.manifest();
    loaded_->URL = server_->URL("/manifest.json");
    loaded_->Mirrors = {server_->URL("/")};
    std::string tmpl = (fs::temp_directory_path() / "qm_soak_XXXXXX").string();
    work_ = ::mkdtemp(tmpl.data());
    dir_ = work_ / "game";
  }
  ~Soak() override {
    server_->Stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // `stall` allows a stall in the middle of the body, which the stall timer
  // ends; the state file's fetch has no stall timer, only its 60 s deadline.
  Fault RandomFault(int64_t size, bool stall) {
    const int64_t cut = size > 1 ? std::uniform_int_distribution<int64_t>(1, size - 1)(rng_) : 0;
    int kind = Pick(0, 10);
    if (kind == 8 && !stall) kind = 4;
    switch (kind) {
      case 0:
        return Fault::Status(503);
      case 1:
        return Fault::Status(429);
      case 2:
        return Fault::Status(404);
      case 3:
        return Fault::Status(500);
      case 4:
        return Fault::CloseAfter(cut);
      case 5:
        return Fault::WrongBytes();
      case 6:
        return Fault::IgnoreRange();
      case 7:
        return Fault::PartialWithoutRange();
      case 8:
        return Fault::StallAfter(cut);  // ended by the stall timer
      case 9:
        return Fault::Trickle(8192, 1ms);
      default:
        return Fault::Redirect(Chance(0.5) ? "/nowhere" : "/objects/");
    }
  }

  // Scripted faults on most of the pieces the next run must fetch; now and
  // then a piece that never comes, so that the run fails.
  void Misbehave() {
    const std::multiset<std::string> wanted = game_.RequestsToFinish(dir_);
    const double p = std::uniform_real_distribution<double>(0.3, 0.9)(rng_);
    for (const Piece& piece : game_.Pieces()) {
      if (!wanted.count(piece.url_path) || !Chance(p)) continue;
      std::vector<Fault> steps;
      for (int i = Pick(1, 3); i > 0; --i) {
        steps.push_back(RandomFault(static_cast<int64_t>(piece.bytes.size()),
                                    piece.file != game_.manifest().BraskState));
      }
      server_->Script(piece.url_path, std::move(steps));
      scripted_.insert(piece.url_path);
    }
    if (!wanted.empty() && Chance(0.1)) {
      auto it = wanted.begin();
      std::advance(it, Pick(0, static_cast<int>(wanted.size()) - 1));
      server_->Always(*it, Fault::Status(404));
      scripted_.insert(*it);
    }
  }

  void Behave() {
    for (const std::string& path : scripted_) server_->Clear(path);
    scripted_.clear();
  }

  // Damages the folder the way crashes, users and other programs do.
  void Damage() {
    std::vector<fs::path> files;
    if (fs::exists(dir_)) {
      for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    }
    for (int i = Pick(1, 4); i > 0 && !files.empty(); --i) {
      const fs::path& f = files[static_cast<size_t>(Pick(0, static_cast<int>(files.size()) - 1))];
      if (!fs::exists(f)) continue;
      std::string bytes = ReadFileText(f);
      // A present state file and a present install-once file are left as
      // they are by design (the game owns them): only their loss is repaired.
      const std::string rel = fs::relative(f, dir_).generic_string();
      const bool owned_by_game = rel == "config/user.cfg" || rel == "patcher/brask.state";
      switch (owned_by_game ? 0 : Pick(0, 4)) {
        case 0:
          fs::remove(f);
          break;
        case 1:
          if (!bytes.empty())
            bytes[static_cast<size_t>(Pick(0, static_cast<int>(bytes.size()) - 1))] ^= 0x5a;
          WriteFileText(f, bytes);
          break;
        case 2:
          fs::resize_file(f, static_cast<uintmax_t>(Pick(0, static_cast<int>(bytes.size()))));
          break;
        case 3:
          WriteFileText(f, bytes + "junk");
          break;
        default:  // an interrupted download: the file gone, part of it in its temporary file
          if (f.extension() == ".qmdl") break;
          fs::remove(f);
          WriteFileText(
              f.string() + ".qmdl",
              bytes.substr(0, static_cast<size_t>(Pick(0, static_cast<int>(bytes.size())))));
      }
    }
  }

  plat::Expected<install::Result> RunInstall(bool faulty) {
    install::Options opts;
    opts.Dir = dir_.string();
    opts.Loaded = loaded_;
    opts.Client = std::make_shared<plat::HttpClient>();
    opts.Parallel = Pick(1, 6);
    opts.StallTimeout = 2s;  // of the test clock
    opts.Log = [this](std::string_view, std::span<const plat::FmtArg>) { logs_.fetch_add(1); };
    plat::ContextPtr ctx = plat::Context::WithCancel(plat::Context::Background());
    std::thread canceller;
    if (faulty && Chance(0.15)) {
      canceller = std::thread([ctx, after = std::chrono::milliseconds(Pick(0, 80))] {
        std::this_thread::sleep_for(after);
        ctx->Cancel();
      });
    }
    ClockDriver driver(*clock_);
    auto result = install::Install(ctx, std::move(opts));
    if (canceller.joinable()) canceller.join();
    clock_->ClearPauses();
    return result;
  }

  // Waits (briefly, in real time) for the server to close connections the
  // client has left, then checks the counts against the first run's.
  void ExpectNoGrowth(int run) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((OpenDescriptors() > fds_ || Threads() > threads_) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(OpenDescriptors(), fds_) << "run " << run;
    EXPECT_LE(Threads(), threads_) << "run " << run;
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  Game game_;
  test::ServedDir mirror_;
  std::unique_ptr<test::FaultServer> server_;
  std::shared_ptr<fetch::Loaded> loaded_;
  fs::path work_;
  fs::path dir_;
  std::set<std::string> scripted_;
  std::atomic<int> logs_{0};
  test::ScopedFakeClock clock_{test::FakeClock::kAutoAdvance};
  int fds_ = 0;
  int threads_ = 0;
};

TEST_F(Soak, FiftyInstallsAgainstAMisbehavingMirror) {
  // Ticks of the progress reports (200 and 250 ms) wait for the driver;
  // longer waits (back-off, busy pauses) pass at once.
  clock_->SetAutoAdvanceMinimum(300ms);
  int failures = 0;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed_));
    Damage();
    Misbehave();
    const std::set<std::string> before = game_.IntactPieces(dir_);
    auto result = RunInstall(/*faulty=*/true);
    Behave();
    if (!result) {
      ++failures;
      const plat::Error& err = result.error();
      EXPECT_TRUE(plat::As<install::ErrDownload>(err) || plat::Is(err, plat::ErrCanceled))
          << plat::MessageOf(err);
      EXPECT_TRUE(Includes(game_.IntactPieces(dir_), before)) << plat::MessageOf(err);
      auto again = RunInstall(/*faulty=*/false);
      ASSERT_TRUE(again) << plat::MessageOf(again.error());
    }
    ASSERT_EQ(ReadFolder(dir_), game_.Expected());
    if (run == 1) {
      fds_ = OpenDescriptors();
      threads_ = Threads();
    } else {
      ExpectNoGrowth(run);
    }
  }
  std::cout << "soak: " << kRuns << " runs, " << failures << " ended in a failure and a rerun, "
            << logs_.load() << " log lines\n";
}

}  // namespace
}  // namespace qm::test
