// Reading a range of an open file in blocks, against a real file.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/publish/mirror_files.h"
#include "tests/support/temp_folder.h"

namespace qm::publish {
namespace {

// The file holds ten digits, each equal to its own offset, so the bytes a range must give can be
// read straight off its offset and size.
class ReadRangeTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base set-up only returns from that function; the macro makes this
    // one stop too.
    ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
    Put("f", "0123456789");
    file_ = plat::File(::open(P("f").c_str(), O_RDONLY), "f");
    ASSERT_TRUE(file_.IsOpen());
  }

  plat::File file_;
};

// Each piece with its place counted from the start of the range.
using Pieces = std::vector<std::pair<std::string, int64_t>>;

TEST_F(ReadRangeTest, HandsOverThePiecesInOrder) {
  const struct {
    const char* name;
    // Offset 1, size 7 and block 3 give reads at file offsets 1, 4 and 7, reported as 0, 3 and 6;
    // the last is cut to one byte, so "8" stays out.
    int64_t offset, size;
    size_t block;
    Pieces want;
  } cases[] = {
      {"in one block", 2, 5, 8, {{"23456", 0}}},
      {"in blocks, the last one short", 1, 7, 3, {{"123", 0}, {"456", 3}, {"7", 6}}},
      {"to the very end", 6, 4, 2, {{"67", 0}, {"89", 2}}},
      {"nothing", 3, 0, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces got;
    auto st =
        ReadRange(file_, c.offset, c.size, c.block, "short",
                  [&](std::span<const std::byte> piece, int64_t at) -> plat::Status {
                    // The bytes are copied, so the comparison after the read does not depend on
                    // the span's memory.
                    got.emplace_back(
                        std::string(reinterpret_cast<const char*>(piece.data()), piece.size()), at);
                    return {};
                  });
    ASSERT_TRUE(st) << plat::MessageOf(st.error());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ReadRangeTest, AFileThatEndsInsideTheRangeFailsWithTheTextGiven) {
  int calls = 0;
  // The range wants bytes 4 to 13 but the file ends after 9: "4567" is handed over, while "89"
  // fills only half a block and never reaches the callback.
  auto st = ReadRange(file_, 4, 10, 4, "f mudou",
                      [&](std::span<const std::byte>, int64_t) -> plat::Status {
                        ++calls;
                        return {};
                      });
  ASSERT_FALSE(st);
  EXPECT_EQ(plat::MessageOf(st.error()), "f mudou");
  EXPECT_EQ(calls, 1) << "the one whole block before the end";
}

TEST_F(ReadRangeTest, TheFirstFailureOfTheUseEndsTheReading) {
  const plat::Error stop = plat::NewError("stop");
  int calls = 0;
  auto st = ReadRange(file_, 0, 10, 2, "short",
                      [&](std::span<const std::byte>, int64_t) -> plat::Status {
                        // Ten bytes in blocks of two would make five calls; failing the second
                        // shows that the other three are not made.
                        return ++calls == 2 ? plat::Fail(stop) : plat::Status{};
                      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), stop);
  EXPECT_EQ(calls, 2);
}

TEST_F(ReadRangeTest, AReadThatFailsIsReturned) {
  // Descriptor -1 makes the read itself fail.
  const plat::File gone(-1, "gone");
  auto st = ReadRange(gone, 0, 4, 4, "short",
                      [](std::span<const std::byte>, int64_t) -> plat::Status { return {}; });
  ASSERT_FALSE(st);
  // The file's name in the message tells this failure from the "short" text for a file that ends
  // early.
  EXPECT_NE(plat::MessageOf(st.error()).find("gone"), std::string::npos)
      << plat::MessageOf(st.error());
}

}  // namespace
}  // namespace qm::publish
