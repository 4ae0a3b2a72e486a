// A real tinyproxy on 127.0.0.1 for tests of the proxy variables. It allows
// only 127.0.0.1 and tunnels (CONNECT) to port 443 and the ports a test
// names; its log tells which requests went through it.
//
//   Tinyproxy proxy;
//   if (!proxy.Available()) GTEST_SKIP() << proxy.SkipReason();
//   ASSERT_TRUE(proxy.Start({nginx.port()})) << proxy.error();
//   setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
//   ... proxy.Saw("CONNECT 127.0.0.1:" + port) ...
#ifndef QM_TESTS_SUPPORT_TINYPROXY_H_
#define QM_TESTS_SUPPORT_TINYPROXY_H_

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/served_dir.h"
#include "tests/support/server_process.h"

namespace qm::test {

class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy();

  bool Available() const { return !program_.empty(); }
  std::string SkipReason() const { return "tinyproxy is not installed"; }

  // Listens on a free port, tunnelling to 443 and `connect_ports`.
  bool Start(const std::vector<int>& connect_ports = {});
  void Stop();

  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // Its log so far.
  std::string Log() const;
  // Requests it logged whose request line contains `text` (for example
  // "GET http://127.0.0.1:80/x" or "CONNECT 127.0.0.1:443").
  int Saw(std::string_view text) const;

 private:
  // Writes the configuration for `port` (and a fresh log); returns its path.
  std::filesystem::path WriteConfig(int port, const std::vector<int>& connect_ports) const;

  std::string program_;
  ServedDir dir_;
  ServerProcess process_;
  int port_ = 0;
  std::string error_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_TINYPROXY_H_
