/*
 * Runs tinyproxy through ServerProcess and reads its log back to count requests. Start passes a
 * callback that writes a new configuration for each port tried.
 */
#include "tests/support/tinyproxy.h"

#include <sstream>

#include "tests/support/folder_contents.h"

namespace qm::test {

Tinyproxy::Tinyproxy() : program_(FindProgram("tinyproxy")) {}

Tinyproxy::~Tinyproxy() { Stop(); }

std::string Tinyproxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool Tinyproxy::Start(const std::vector<int>& connect_ports) {
  Stop();
  if (!Available()) {
    error_ = SkipReason();
    return false;
  }
  return process_.StartOnFreePort(
      [&](int port) -> std::vector<std::string> {
        // -d keeps tinyproxy in the foreground, so the forked process is the one that listens, as
        // ServerProcess requires.
        return {program_, "-d", "-c", WriteConfig(port, connect_ports).string()};
      },
      dir_.path() / "output.log", port_, error_);
}

std::filesystem::path Tinyproxy::WriteConfig(int port,
                                             const std::vector<int>& connect_ports) const {
  std::ostringstream c;
  c << "Port " << port << "\n"
    << "Listen 127.0.0.1\n"
    << "Timeout 60\n"
    << "MaxClients 64\n"
    << "Allow 127.0.0.1\n"
    << "ConnectPort 443\n";
  for (int p : connect_ports) c << "ConnectPort " << p << "\n";
  c << "LogLevel Info\n"
    << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\n";
  const auto conf = dir_.Write("tinyproxy.conf", c.str());
  // A log left by an earlier start would add its requests to what Saw counts. The callback runs
  // before the fork, so the new process has not opened it yet.
  std::filesystem::remove(dir_.path() / "tinyproxy.log");
  return conf;
}

void Tinyproxy::Stop() { process_.Stop(); }

std::string Tinyproxy::Log() const { return ReadFileText(dir_.path() / "tinyproxy.log"); }

int Tinyproxy::Saw(std::string_view text) const {
  std::istringstream in(Log());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // Both strings must be on one line, so `text` in other kinds of log lines is not counted.
    if (line.find("Request (file descriptor") != std::string::npos &&
        line.find(text) != std::string::npos)
      ++n;
  }
  return n;
}

}  // namespace qm::test
