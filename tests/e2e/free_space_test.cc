// A download that does not fit on the disk is refused before it starts.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/e2e/fixture.h"
#include "tests/support/small_disk.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

class FreeSpace : public EndToEnd {};

TEST_F(FreeSpace, NotEnoughRoomRefusesBeforeAnyObjectIsRequested) {
  ServeSmallGame();
  SmallDisk disk(work_ / "small", "8m");
  if (!disk.mounted()) GTEST_SKIP() << "needs a small file system: " << disk.why();

  fs::path dir = work_ / "small" / "game";
  CliResult r = RunCli(Args({"-dir", dir.string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, SummaryLine());

  // Every file but the patcher state is built in a temporary file:
  // 5 * 65536 + 1000 + 100 + 12 bytes and the margin of 64 MiB.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.err, m,
      std::regex(
          "Espaço insuficiente no disco: Faltam (.+)\\. Libere espaço ou escolha uma "
          "pasta em outro disco\\. \\(espaço insuficiente: precisa (\\d+), livre (\\d+)\\)\n")))
      << r.err;
  EXPECT_EQ(m[2].str(), "67437656");
  // The new tmpfs has (nearly) all of its 8 MiB free: from 59049048 bytes
  // missing (all of it free) up to 59087667 the amount reads 56,3 MB.
  int64_t free = std::stoll(m[3].str());
  EXPECT_LE(free, 8 << 20);
  EXPECT_GE(free, (8 << 20) - (32 << 10));
  EXPECT_EQ(m[1].str(), "56,3 MB");

  EXPECT_TRUE(ObjectRequests().empty());
  EXPECT_EQ(server().Count("/manifest.json"), 1);
}

}  // namespace
}  // namespace qm::test
