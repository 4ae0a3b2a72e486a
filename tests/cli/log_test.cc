/*
 * Compares the text LogLine makes from a format and its values with literal lines, then has eight
 * threads log at once through the one function that LogTo returns for a pipe. What comes out of
 * the pipe is cut at line ends and compared with the full set of expected lines.
 */
#include "cmd/qminstall-cli/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qm::cli {
namespace {

TEST(LogLine, IndentsTheFilledMessageAndEndsTheLine) {
  struct Case {
    const char* format;
    std::vector<plat::FmtArg> args;
    const char* want;
  } cases[] = {
      {"estado do patcher volta para a base (%s)",
       {std::string("patcher/brask.state")},
       "  estado do patcher volta para a base (patcher/brask.state)\n"},
      {"retomando %s em %d bytes: %v",
       {std::string("data/a.bin"), int64_t{65536}, plat::NewError("unexpected EOF")},
       "  retomando data/a.bin em 65536 bytes: unexpected EOF\n"},
      {"falha em %s (%s, tentativa %d): %v",
       {std::string("data/a.bin"), std::string("http://m/"), int64_t{2}, plat::Error()},
       "  falha em data/a.bin (http://m/, tentativa 2): <nil>\n"},
      {"sem valores", {}, "  sem valores\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogLine(c.format, c.args), c.want) << c.format;
  }
}

// Several workers log at once; every line must arrive whole.
TEST(LogTo, ConcurrentMessagesDoNotMix) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The pipe is drained while the workers write. The 2400 lines come to more than 300 KB, far
  // beyond what a pipe usually holds, so without this thread the writers would block and the joins
  // below would never return.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, n);
  });

  install::LogFunc log = LogTo(fds[1]);
  constexpr int kWorkers = 8, kMessages = 300;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::string file = "data/worker" + std::to_string(w) + std::string(100, 'x') + ".bin";
      for (int i = 0; i < kMessages; ++i) {
        std::vector<plat::FmtArg> args = {file, int64_t{i}, plat::NewError("connection reset")};
        log("retomando %s em %d bytes: %v", args);
      }
    });
  }
  // The write end is closed after the last writer is done, and only that close makes the reader's
  // read return 0 and its loop end.
  for (auto& t : workers) t.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::set<std::string> want;
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kMessages; ++i) {
      want.insert("  retomando data/worker" + std::to_string(w) + std::string(100, 'x') +
                  ".bin em " + std::to_string(i) + " bytes: connection reset");
    }
  }
  std::set<std::string> got;
  size_t start = 0, lines = 0;
  for (size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1) {
    got.insert(received.substr(start, nl - start));
    ++lines;
  }
  EXPECT_EQ(start, received.size()) << "text after the last line end";
  // A set hides repeats, so the count is what catches a line written twice.
  EXPECT_EQ(lines, size_t{kWorkers * kMessages});
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qm::cli
