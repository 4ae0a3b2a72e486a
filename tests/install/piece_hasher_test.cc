// Reading and hashing one piece of a real file: pieces larger than the
// buffer, short files, read errors, and what each adds to the counter.
#include "core/install/piece_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/crypto.h"
#include "tests/install/install_test_util.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"

namespace qm::install {
namespace {

constexpr int64_t kMiB = 1 << 20;

struct HashCase {
  std::string name;
  int64_t fileBytes;    // bytes on disk
  int64_t pieceOffset;  // the piece's range in the file
  int64_t pieceSize;
  int64_t manifestSize;  // the file's size in the manifest (bounds the buffer)
  int64_t flipAt;        // a byte changed on disk after hashing the original, or -1
  int openFlags;         // O_RDONLY, or O_WRONLY to make every read fail
  bool good;
  int64_t read;  // bytes read, hashed and counted
  bool mapped;   // read through a mapping of the file
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class PieceHasherTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(PieceHasherTest, Outcome) {
  const HashCase& c = GetParam();
  test::ServedDir dir;
  const std::string path = (dir.path() / "file.bin").string();
  std::string content = test::Bytes(static_cast<size_t>(c.fileBytes), 7);
  manifest::Object obj;
  obj.Offset = c.pieceOffset;
  obj.Size = c.pieceSize;
  // The hash of the intended piece: what the file held when it was made,
  // padded with zeros where the file is now short.
  std::string intended = test::Bytes(static_cast<size_t>(c.pieceOffset + c.pieceSize), 7);
  obj.Hash = plat::Sha256Hex(std::string_view(intended).substr(static_cast<size_t>(c.pieceOffset)));
  if (c.flipAt >= 0) content[static_cast<size_t>(c.flipAt)] ^= 0x20;
  test::WriteFileText(path, content);

  const plat::File file(::open(path.c_str(), c.openFlags | O_CLOEXEC), path);
  ASSERT_TRUE(file.IsOpen());
  pieceHasher hasher(c.manifestSize);
  std::atomic<int64_t> checked{0};
  const hashOutcome got = hasher.Hash(file, obj, checked);

  EXPECT_EQ(got.good, c.good);
  EXPECT_EQ(got.read, c.read);
  EXPECT_EQ(checked.load(), c.read);
  EXPECT_EQ(hasher.Mapped(), c.mapped);
}

const int64_t kBig = 5 * kMiB / 2 + 100;  // a piece read through three buffers

INSTANTIATE_TEST_SUITE_P(
    Pieces, PieceHasherTest,
    ::testing::Values(
        HashCase{"SpanningBuffersIntact", kBig, 0, kBig, kBig, -1, O_RDONLY, true, kBig, true},
        HashCase{"SpanningBuffersDamagedInLastBuffer", kBig, 0, kBig, kBig, kBig - 7, O_RDONLY,
                 false, kBig, true},
        HashCase{"SecondPieceAtOffset", 3 * kMiB, 2 * kMiB, kMiB, 3 * kMiB, -1, O_RDONLY, true,
                 kMiB, true},
        HashCase{"DamageOutsideThePieceDoesNotMatter", 3 * kMiB, 2 * kMiB, kMiB, 3 * kMiB, 5,
                 O_RDONLY, true, kMiB, true},
        HashCase{"LargeFileEndsInsideThePiece", 2 * kMiB + 300, 2 * kMiB, kMiB, 3 * kMiB, -1,
                 O_RDONLY, false, 300, true},
        // Mapped from 2 MiB in the manifest on, read below.
        HashCase{"ExactlyTwoMiBIsMapped", 2 * kMiB, 0, kMiB, 2 * kMiB, -1, O_RDONLY, true, kMiB,
                 true},
        HashCase{"JustUnderTwoMiBIsRead", 2 * kMiB - 1, 0, kMiB, 2 * kMiB - 1, -1, O_RDONLY, true,
                 kMiB, false},
        HashCase{"SmallPiecesSpanningReadBuffers", kBig, 0, kBig, kMiB + 1, -1, O_RDONLY, true,
                 kBig, false},
        HashCase{"FileEndsInsideThePiece", kMiB + 300, kMiB, 1000, kMiB + 1000, -1, O_RDONLY, false,
                 300, false},
        HashCase{"FileEndsBeforeThePiece", 100, 200, 50, 250, -1, O_RDONLY, false, 0, false},
        HashCase{"SmallFileIntact", 300, 0, 300, 300, -1, O_RDONLY, true, 300, false},
        HashCase{"EmptyPiece", 0, 0, 0, 0, -1, O_RDONLY, true, 0, false},
        HashCase{"ReadErrorMakesThePieceBad", 4096, 0, 4096, 4096, -1, O_WRONLY, false, 0, false},
        HashCase{"LargeFileUnmappableIsRead", 3 * kMiB, 0, kMiB, 3 * kMiB, -1, O_WRONLY, false, 0,
                 false}),
    [](const auto& info) { return info.param.name; });

TEST(PieceHasher, BufferIsTheFileSizeUpToOneMiB) {
  EXPECT_EQ(pieceHasher(300).BufferSize(), 300u);
  EXPECT_EQ(pieceHasher(0).BufferSize(), 1u);
  EXPECT_EQ(pieceHasher(kMiB).BufferSize(), static_cast<size_t>(kMiB));
  EXPECT_EQ(pieceHasher(40 * kMiB).BufferSize(), static_cast<size_t>(kMiB));
}

// The buffer is reused across the pieces of a file: a later piece is hashed
// from its own bytes only, never from what an earlier, longer read left.
TEST(PieceHasher, ReusedBufferHashesOnlyEachPiecesBytes) {
  test::ServedDir dir;
  const std::string path = (dir.path() / "file.bin").string();
  const std::string content = test::Bytes(kMiB + 10, 9);
  test::WriteFileText(path, content);
  const plat::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  ASSERT_TRUE(file.IsOpen());
  pieceHasher hasher(kMiB + 10);
  std::atomic<int64_t> checked{0};
  manifest::Object first{plat::Sha256Hex(std::string_view(content).substr(0, kMiB)), 0, kMiB};
  manifest::Object tail{plat::Sha256Hex(std::string_view(content).substr(kMiB)), kMiB, 10};
  EXPECT_TRUE(hasher.Hash(file, first, checked).good);
  EXPECT_TRUE(hasher.Hash(file, tail, checked).good);
  EXPECT_EQ(checked.load(), kMiB + 10);
}

// A large file cut short after it was mapped: a piece in the part that is
// gone is bad, and the counter still gets only the bytes hashed.
TEST(PieceHasher, FileCutUnderTheMappingMakesPiecesBad) {
  test::ServedDir dir;
  const std::string path = (dir.path() / "file.bin").string();
  const std::string content = test::Bytes(4 * kMiB, 5);
  test::WriteFileText(path, content);
  const plat::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  ASSERT_TRUE(file.IsOpen());
  pieceHasher hasher(4 * kMiB);
  std::atomic<int64_t> checked{0};
  auto piece = [&](int k) {
    const int64_t off = k * kMiB;
    return manifest::Object{plat::Sha256Hex(std::string_view(content).substr(off, kMiB)), off,
                            kMiB};
  };
  EXPECT_TRUE(hasher.Hash(file, piece(0), checked).good);
  ASSERT_TRUE(hasher.Mapped());
  ASSERT_EQ(::truncate(path.c_str(), kMiB + 10), 0);
  const hashOutcome cut = hasher.Hash(file, piece(2), checked);
  EXPECT_FALSE(cut.good);
  EXPECT_EQ(cut.read, 0);
  EXPECT_EQ(checked.load(), kMiB);
}

}  // namespace
}  // namespace qm::install
