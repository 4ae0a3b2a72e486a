#include "tests/support/tinyproxy.h"

#include <chrono>
#include <fstream>
#include <sstream>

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
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = PickFreePort();
    std::ostringstream c;
    c << "Port " << port_ << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 60\n"
      << "MaxClients 64\n"
      << "Allow 127.0.0.1\n"
      << "ConnectPort 443\n";
    for (int p : connect_ports) c << "ConnectPort " << p << "\n";
    c << "LogLevel Info\n"
      << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\n";
    const auto conf = dir_.Write("tinyproxy.conf", c.str());
    std::filesystem::remove(dir_.path() / "tinyproxy.log");
    if (process_.Start({program_, "-d", "-c", conf.string()}, dir_.path() / "output.log", port_,
                       std::chrono::seconds(10), error_)) {
      error_.clear();
      return true;
    }
  }
  return false;
}

void Tinyproxy::Stop() { process_.Stop(); }

std::string Tinyproxy::Log() const {
  std::ifstream in(dir_.path() / "tinyproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Tinyproxy::Saw(std::string_view text) const {
  std::istringstream in(Log());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Request (file descriptor") != std::string::npos &&
        line.find(text) != std::string::npos)
      ++n;
  }
  return n;
}

}  // namespace qm::test
