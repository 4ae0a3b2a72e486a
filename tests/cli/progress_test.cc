/*
 * Checks the progress output from the bottom up: first the percent, time and speed texts, then the
 * full line per phase for the progress file and the console, then ProgressReporter, which writes
 * both. The reporter tests share a fixture that puts the console into a file in a temporary folder
 * and replaces the clock with one the test moves by hand. Each test reports, moves the clock and
 * reads both outputs back, so the one-second throttle is checked without any real waiting.
 */
#include "cmd/qminstall-cli/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/folder_contents.h"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using install::Progress;
using test::ReadFileText;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters in place, so it needs a writable string
    // that belongs to this call.
    std::string tmpl = (fs::temp_directory_path() / "qm_cli_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Speed, ETA and the file counts keep their defaults, which is why the lines expected from such
// reports say "0 B/s", "faltam 0s" and "0/0 arquivos".
Progress Report(install::Phase phase, int64_t done, int64_t total) {
  Progress p;
  p.Phase = phase;
  p.Done = done;
  p.Total = total;
  return p;
}

// The fraction is dropped, so 999 of 1000 gives 99 and 100 appears only when everything is done.
// The largest int64 is odd, so its half is cut to just under 50 percent and gives 49. Multiplying
// such a value by 100 in int64 would overflow, so these two cases also guard the way the result is
// computed.
TEST(Percent, CutsTheFractionAndGuardsAnEmptyTotal) {
  struct Case {
    int64_t done, total, want;
  } cases[] = {
      {999, 1000, 99},
      {1000, 1000, 100},
      {1, 3, 33},
      {0, 0, 0},
      {5, 0, 0},
      {5, -1, 0},
      {0, 1, 0},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 100},
      {std::numeric_limits<int64_t>::max() / 2, std::numeric_limits<int64_t>::max(), 49},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Percent(c.done, c.total), c.want) << c.done << " of " << c.total;
  }
}

// Halves round away from zero: 89500 ms becomes 90 s, "1m30s", and -1500 ms becomes "-2s". Hours
// are the largest unit, so 90000 s is "25h0m0s". The last two cases are the ends of the nanosecond
// range; the smallest value has no positive counterpart in int64, so flipping its sign before
// rounding would overflow.
TEST(TimeLeftText, RoundsToWholeSecondsAndWritesHoursMinutesSeconds) {
  struct Case {
    plat::Duration eta;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {400ms, "0s"},
      {500ms, "1s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {125s, "2m5s"},
      {89500ms, "1m30s"},
      {89400ms, "1m29s"},
      {59500ms, "1m0s"},
      {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},
      {90000s, "25h0m0s"},
      {-1500ms, "-2s"},
      {-1400ms, "-1s"},
      {-125s, "-2m5s"},
      {plat::Duration(std::numeric_limits<int64_t>::max()), "2562047h47m17s"},
      {plat::Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m17s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeLeftText(c.eta), c.want) << c.eta.count() << " ns";
  }
}

// The speed loses its fraction first and the size is rounded afterwards: 1535.99 becomes 1535
// bytes, just under one and a half KB, and shows "1 KB". Negative speeds and NaN show as zero.
// Infinity is held at the int64 limit, about 2^63 bytes, which is 8589934592 GB.
TEST(SpeedText, CutsTowardZeroBeforeWritingTheSize) {
  struct Case {
    double speed;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023.99, "1023 B"},
      {1500.9, "1 KB"},
      {1535.99, "1 KB"},  // rounding first would reach 1536, "2 KB"
      {1536, "2 KB"},
      {1310720, "1,3 MB"},
      {-20, "0 B"},
      {std::numeric_limits<double>::quiet_NaN(), "0 B"},
      {std::numeric_limits<double>::infinity(), "8589934592 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpeedText(c.speed), c.want) << c.speed;
  }
}

// The file line is the percentage, a bar and a text, while the console has wording of its own. The
// finish phase keeps its percentage but has no text, and neither finish nor done prints to the
// console. Done gives 100 even with a total of 0, where the plain percentage would be 0.
TEST(ProgressTexts, FileAndConsoleLinePerPhase) {
  Progress download = Report(install::PhaseDownload, 1048576, 2097152);
  download.Speed = 1500.9;
  download.ETA = 89500ms;
  download.FilesDone = 1;
  download.FilesTotal = 3;
  download.DownloadSize = 2097152;
  download.Current = "data/a.bin";

  struct Case {
    const char* name;
    Progress p;
    std::string file;
    std::string console;
  } cases[] = {
      {"check", Report(install::PhaseCheck, 512, 2048), "25|Conferindo os arquivos...\n",
       "conferindo 512 B de 2 KB\n"},
      {"check, empty manifest", Report(install::PhaseCheck, 0, 0), "0|Conferindo os arquivos...\n",
       "conferindo 0 B de 0 B\n"},
      {"download", download, "50|1,0 MB de 2,0 MB \xC2\xB7 1 KB/s \xC2\xB7 faltam 1m30s\n",
       "baixando 1,0 MB de 2,0 MB, 1 KB/s, faltam 1m30s, 1/3 arquivos\n"},
      {"finish, nothing downloaded", Report(install::PhaseFinish, 0, 0), "0|\n", ""},
      {"finish after a download", Report(install::PhaseFinish, 4096, 4096), "100|\n", ""},
      {"done", Report(install::PhaseDone, 0, 0), "100|Pronto\n", ""},
      {"done after a download", Report(install::PhaseDone, 4096, 4096), "100|Pronto\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressFileLine(c.p), c.file) << c.name;
    EXPECT_EQ(ConsoleLine(c.p), c.console) << c.name;
  }
}

// A reporter writing console lines into a file, so tests can read them back.
class ReporterTest : public ::testing::Test {
 protected:
  // The descriptor stays open for the whole test, and the tests' reporters are local objects, so
  // they are gone before the destructor closes it. The folder is a member and is removed after
  // that.
  ReporterTest() {
    console_path_ = dir_.path() / "console.txt";
    console_fd_ = ::open(console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  ~ReporterTest() override { ::close(console_fd_); }

  std::string Console() { return ReadFileText(console_path_); }
  int ConsoleLines() {
    std::string text = Console();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  test::ScopedFakeClock clock_;
  TempDir dir_;
  fs::path console_path_;
  int console_fd_ = -1;
};

// On the test's clock the reports come at 0, 200, 999, 1000, 1999, 2000, 2001 and 2011 ms. Those
// at 0, 1000 and 2000 pass, as a full second lies between them, and the done report passes only 11
// ms after the previous one. A held-back report is dropped and not written later: 20, 30 and the
// finish report never show up.
TEST_F(ReporterTest, ThrottlePassesOneReportPerSecondAndAlwaysTheLast) {
  fs::path progress = dir_.path() / "progress";
  ProgressReporter reporter(progress.string(), console_fd_);
  const std::string check10 = "10|Conferindo os arquivos...\n";
  const std::string check40 = "40|Conferindo os arquivos...\n";
  const std::string download2 = "0|2 B de 1000 B \xC2\xB7 0 B/s \xC2\xB7 faltam 0s\n";
  struct Step {
    plat::Duration advance;
    Progress p;
    std::string file;  // the progress file afterwards
    int lines;         // console lines afterwards
  } steps[] = {
      {0ms, Report(install::PhaseCheck, 10, 100), check10, 1},  // the first always passes
      {200ms, Report(install::PhaseCheck, 20, 100), check10, 1},
      {799ms, Report(install::PhaseCheck, 30, 100), check10, 1},
      {1ms, Report(install::PhaseCheck, 40, 100), check40, 2},  // exactly one second later
      {999ms, Report(install::PhaseDownload, 1, 1000), check40, 2},
      {1ms, Report(install::PhaseDownload, 2, 1000), download2, 3},
      {1ms, Report(install::PhaseFinish, 1000, 1000), download2, 3},
      {10ms, Report(install::PhaseDone, 1000, 1000), "100|Pronto\n", 3},  // the last always passes
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    // The clock moves before the report, so each step's advance is its distance from the step
    // before.
    clock_->Advance(s.advance);
    reporter.Report(s.p);
    EXPECT_EQ(ReadFileText(progress), s.file) << "step " << i;
    EXPECT_EQ(ConsoleLines(), s.lines) << "step " << i;
  }
  EXPECT_EQ(ReadFileText(progress), "100|Pronto\n");
  EXPECT_FALSE(fs::exists(progress.string() + ".tmp"));
  // The done report changed the file but has no console text, so three lines stand against four
  // file writes.
  EXPECT_EQ(Console(),
            "conferindo 10 B de 100 B\n"
            "conferindo 40 B de 100 B\n"
            "baixando 2 B de 1000 B, 0 B/s, faltam 0s, 0/0 arquivos\n");
}

// The finish phase adds nothing to the console, so the file alone shows that the report passed.
TEST_F(ReporterTest, FirstReportPassesWhateverItsPhase) {
  fs::path progress = dir_.path() / "progress";
  ProgressReporter reporter(progress.string(), console_fd_);
  reporter.Report(Report(install::PhaseFinish, 0, 0));
  EXPECT_EQ(ReadFileText(progress), "0|\n");
  EXPECT_EQ(Console(), "");
}

TEST_F(ReporterTest, ProgressFileIsReplacedWholeWithMode0644) {
  fs::path progress = dir_.path() / "progress";
  // Leftovers of an earlier run: a longer temporary file and an old line.
  std::ofstream(progress.string() + ".tmp") << "99|a much longer line than the next one\n";
  std::ofstream(progress) << "7|old\n";

  ProgressReporter reporter(progress.string(), console_fd_);
  reporter.Report(Report(install::PhaseDone, 0, 0));

  EXPECT_EQ(ReadFileText(progress), "100|Pronto\n");
  EXPECT_FALSE(fs::exists(progress.string() + ".tmp"));
  // With the old file gone, the mode checked below belongs to a file made by the next report.
  fs::remove(progress);

  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644, with 077 it is 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The report above passed at this same clock time, so without the extra second the throttle
  // would drop the next one.
  clock_->Advance(1s);
  reporter.Report(Report(install::PhaseCheck, 1, 2));
  struct stat st {};
  ASSERT_EQ(::stat(progress.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(ReadFileText(progress), "50|Conferindo os arquivos...\n");
}

// Whoever may write the progress file's folder could plant a link at the
// temporary file's name; the file it points to is never written.
TEST_F(ReporterTest, PlantedLinkAtTheTemporaryNameIsNeverWrittenThrough) {
  fs::path progress = dir_.path() / "progress";
  fs::path victim = dir_.path() / "victim";
  std::ofstream(victim) << "someone else's file\n";
  fs::create_symlink(victim, progress.string() + ".tmp");

  ProgressReporter reporter(progress.string(), console_fd_);
  reporter.Report(Report(install::PhaseCheck, 1, 4));

  EXPECT_EQ(ReadFileText(victim), "someone else's file\n");
  EXPECT_EQ(ReadFileText(progress), "25|Conferindo os arquivos...\n");
  // Had the link itself been renamed into place, the progress file would now be a link to the
  // victim.
  EXPECT_FALSE(fs::is_symlink(progress));
  // symlink_status looks at the name itself and does not follow it, so a leftover link would count
  // whatever it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(progress.string() + ".tmp")));
}

// The reporter neither creates the folder nor stops after the failed writes. The done report has
// no console text, hence two lines from three reports.
TEST_F(ReporterTest, ProgressPathInAMissingFolderWritesNothingAndConsoleGoesOn) {
  fs::path progress = dir_.path() / "missing" / "progress";
  ProgressReporter reporter(progress.string(), console_fd_);
  reporter.Report(Report(install::PhaseCheck, 1, 4));
  clock_->Advance(1s);
  reporter.Report(Report(install::PhaseCheck, 2, 4));
  reporter.Report(Report(install::PhaseDone, 4, 4));

  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  EXPECT_EQ(Console(), "conferindo 1 B de 4 B\nconferindo 2 B de 4 B\n");
}

TEST_F(ReporterTest, FailedWriteLeavesThePreviousFile) {
  fs::path progress = dir_.path() / "progress";
  ProgressReporter reporter(progress.string(), console_fd_);
  reporter.Report(Report(install::PhaseCheck, 1, 4));
  ASSERT_EQ(ReadFileText(progress), "25|Conferindo os arquivos...\n");

  // A directory under that name makes opening it for writing fail. The old line stays as it was,
  // while the console still shows the 3 of 4 bytes that the file missed.
  fs::create_directory(progress.string() + ".tmp");  // the temporary file cannot be opened
  clock_->Advance(1s);
  reporter.Report(Report(install::PhaseCheck, 3, 4));

  EXPECT_EQ(ReadFileText(progress), "25|Conferindo os arquivos...\n");
  EXPECT_EQ(Console(), "conferindo 1 B de 4 B\nconferindo 3 B de 4 B\n");
}

// The loop reports at 0, 200 and so on up to 1800 ms; of these, numbers 0 and 5 fall on a full
// second and pass. The folder listing at the end holds the console file alone.
TEST_F(ReporterTest, WithoutAProgressPathNoFileIsWrittenAndTheThrottleStillHolds) {
  ProgressReporter reporter("", console_fd_);
  for (int i = 0; i < 10; ++i) {  // reports every 200 ms for two seconds
    reporter.Report(Report(install::PhaseCheck, i, 10));
    clock_->Advance(200ms);
  }
  reporter.Report(Report(install::PhaseDone, 10, 10));

  EXPECT_EQ(Console(), "conferindo 0 B de 10 B\nconferindo 5 B de 10 B\n");
  std::vector<fs::path> entries(fs::directory_iterator(dir_.path()), fs::directory_iterator());
  EXPECT_EQ(entries, std::vector<fs::path>{console_path_});
}

}  // namespace
}  // namespace qm::cli
