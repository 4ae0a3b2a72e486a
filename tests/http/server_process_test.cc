// The harness that starts the test servers (nginx, tinyproxy) as processes.
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/served_dir.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// A stand-in for a server program: it closes every descriptor it was
// given, then takes 127.0.0.1:<port> (trying again every 50 ms while
// another process holds it, as nginx does), listens, and sleeps until it
// is ended. Its only socket is its own.
std::vector<std::string> Listener(const std::string& python, int port) {
  return {python, "-c",
          "import os, socket, sys, time\n"
          "os.closerange(3, 65536)\n"
          "s = socket.socket()\n"
          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
          "while True:\n"
          "    try:\n"
          "        s.bind(('127.0.0.1', int(sys.argv[1])))\n"
          "        break\n"
          "    except OSError:\n"
          "        time.sleep(0.05)\n"
          "s.listen(8)\n"
          "time.sleep(120)\n",
          std::to_string(port)};
}

// A server that cannot take its port must not pass for started because
// another process listens there: the tests would then talk to a stranger.
// Once the stranger is gone, the same server takes the port and is started.
TEST(ServerProcess, AnotherProcesssListenerIsNotTheServer) {
  const std::string python = FindProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  ServedDir dir;
  ServerProcess stranger;
  std::string error;
  int port = 0;
  ASSERT_TRUE(stranger.StartOnFreePort([&](int p) { return Listener(python, p); },
                                       dir.path() / "stranger.log", port, error))
      << error;

  ServerProcess server;
  EXPECT_FALSE(
      server.Start(Listener(python, port), dir.path() / "server.log", port, 1500ms, error));
  EXPECT_FALSE(server.running());
  EXPECT_NE(error.find("did not accept on port " + std::to_string(port)), std::string::npos)
      << error;

  stranger.Stop();
  EXPECT_TRUE(server.Start(Listener(python, port), dir.path() / "server.log", port, 10s, error))
      << error;
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace qm::test
