// The harness that starts the test servers (nginx, tinyproxy) as processes.
#include "tests/support/server_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/loopback.h"
#include "tests/support/served_dir.h"

namespace qm::test {
namespace {

// A server that could not take its port must not pass for started because
// some other process (here, the test itself) listens there: the tests
// would then talk to a stranger.
TEST(ServerProcess, AnotherProcesssListenerIsNotTheServer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not handed to the child
  ASSERT_GE(fd, 0);
  const int port = BindLoopback(fd);
  ASSERT_GT(port, 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  ServedDir dir;
  ServerProcess server;
  std::string error;
  EXPECT_FALSE(server.Start({"/bin/sleep", "30"}, dir.path() / "out.log", port,
                            std::chrono::milliseconds(500), error));
  EXPECT_FALSE(server.running());
  EXPECT_NE(error.find("did not accept"), std::string::npos) << error;
  ::close(fd);
}

}  // namespace
}  // namespace qm::test
