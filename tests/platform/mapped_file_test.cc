// Reading through a mapping of a real file: the bytes, the slices, and a
// page that cannot be read (the file cut short under the mapping) ending the
// visit instead of the process.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::plat {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = 1 << 20;

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-mapped-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    (void)file_.Close();
    fs::remove_all(dir_);
  }

  // A file of `n` bytes with a pattern that differs from page to page, open
  // for reading.
  const plat::File& Make(int64_t n) {
    path_ = (dir_ / "file.bin").string();
    content_.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + i / 4096);
    const int w = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(w, content_.data(), content_.size()), static_cast<ssize_t>(n));
    ::close(w);
    file_ = plat::File(::open(path_.c_str(), O_RDONLY), path_);
    return file_;
  }

  fs::path dir_;
  std::string path_;
  std::string content_;
  plat::File file_;
};

// Copies what a visit hands over into room made beforehand (a visit may be
// left in the middle, so it allocates nothing); cuts the file short after
// `cutAfter` slices when asked.
struct Collector {
  std::string room = std::string(static_cast<size_t>(4 * kMiB), '\0');
  size_t filled = 0;
  std::vector<size_t> slices = std::vector<size_t>(8);
  size_t count = 0;
  size_t cutAfter = 0;  // 0: never
  const char* path = nullptr;
  int64_t cutTo = 0;

  std::string bytes() const { return room.substr(0, filled); }
  std::vector<size_t> seen() const { return {slices.begin(), slices.begin() + count}; }
};
void Collect(void* arg, std::span<const std::byte> slice) {
  auto* c = static_cast<Collector*>(arg);
  std::memcpy(c->room.data() + c->filled, slice.data(), slice.size());
  c->filled += slice.size();
  c->slices[c->count++] = slice.size();
  if (c->count == c->cutAfter && ::truncate(c->path, c->cutTo) != 0) std::abort();
}

TEST_F(MappedFileTest, VisitsTheRangeInOrderInSlices) {
  MappedFile map(Make(3 * kMiB + 123), 3 * kMiB + 123);
  ASSERT_TRUE(map.Mapped());
  Collector c;
  auto seen = map.Visit(kMiB / 2 + 1, 2 * kMiB, kMiB, Collect, &c);
  EXPECT_FALSE(seen.faulted);
  EXPECT_EQ(seen.bytes, 2 * kMiB);
  EXPECT_EQ(c.seen(), (std::vector<size_t>{kMiB, kMiB}));
  EXPECT_EQ(c.bytes(), content_.substr(kMiB / 2 + 1, 2 * kMiB));
}

// A file larger than the window: ranges across a window's end and at the
// file's end are visited from windows mapped as needed.
TEST_F(MappedFileTest, RangesBeyondTheFirstWindow) {
  const int64_t size = 2 * MappedFile::kWindow + 5;
  MappedFile map(Make(size), size);
  ASSERT_TRUE(map.Mapped());
  for (int64_t offset : {MappedFile::kWindow - kMiB - 1, size - 3 * kMiB, int64_t{0}}) {
    Collector c;
    const int64_t n = std::min<int64_t>(3 * kMiB, size - offset);
    auto seen = map.Visit(offset, n, kMiB, Collect, &c);
    EXPECT_FALSE(seen.faulted) << offset;
    EXPECT_EQ(seen.bytes, n) << offset;
    EXPECT_EQ(c.bytes(), content_.substr(static_cast<size_t>(offset), static_cast<size_t>(n)))
        << offset;
  }
}

TEST_F(MappedFileTest, PageCutAwayEndsTheVisitNotTheProcess) {
  MappedFile map(Make(4 * kMiB), 4 * kMiB);
  ASSERT_TRUE(map.Mapped());
  Collector c;
  c.cutAfter = 1;
  c.path = path_.c_str();
  c.cutTo = kMiB + 100;  // the rest of the second slice's pages are gone
  auto seen = map.Visit(0, 4 * kMiB, kMiB, Collect, &c);
  EXPECT_TRUE(seen.faulted);
  EXPECT_EQ(seen.bytes, kMiB);  // the slice that faulted is not counted
  EXPECT_EQ(c.count, 1u);

  // The thread goes on as before: another visit of the bytes still there
  // works, and one into the cut part faults again.
  Collector again;
  auto kept = map.Visit(0, kMiB + 100, kMiB, Collect, &again);
  EXPECT_FALSE(kept.faulted);
  EXPECT_EQ(again.bytes(), content_.substr(0, kMiB + 100));
  Collector beyond;
  EXPECT_TRUE(map.Visit(3 * kMiB, kMiB, kMiB, Collect, &beyond).faulted);
  EXPECT_EQ(beyond.count, 0u);
}

TEST_F(MappedFileTest, NothingToMap) {
  EXPECT_FALSE(MappedFile(Make(0), 0).Mapped());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const plat::File reading(fds[0], "pipe");
  EXPECT_FALSE(MappedFile(reading, 4096).Mapped());
  ::close(fds[1]);
}

// A fault that is not a mapped read keeps the handling it had.
TEST_F(MappedFileTest, FaultElsewhereStillEndsTheProcess) {
  MappedFile map(Make(kMiB), kMiB);  // the catching handler is installed
  ASSERT_TRUE(map.Mapped());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      "");
}

}  // namespace
}  // namespace qm::plat
