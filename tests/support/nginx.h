// A real nginx on 127.0.0.1 for tests: static files from a folder, over
// TLS with HTTP/2 (certificate from the test CA) or plain HTTP, with an
// access log that tests can read back.
//
//   Nginx nginx;
//   if (!nginx.Available()) GTEST_SKIP() << nginx.SkipReason();
//   ASSERT_TRUE(nginx.Start(served.path(), {.tls = true})) << nginx.error();
//   client with ca_file_for_tests = nginx.ca_file(); ... nginx.URL("/x") ...
//   nginx.AccessLog()   // one entry per request, in order
//
// Its worker runs as root when the test runs as root and otherwise as the
// test's user; served files must be readable by it (ServedDir makes them
// world-readable).
#ifndef QM_TESTS_SUPPORT_NGINX_H_
#define QM_TESTS_SUPPORT_NGINX_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/served_dir.h"
#include "tests/support/server_process.h"

namespace qm::test {

// One line of the access log.
struct NginxAccess {
  std::string method;
  std::string uri;  // as requested, with the query
  int status = 0;
  int64_t body_bytes = 0;           // body bytes sent
  int64_t bytes = 0;                // all bytes sent, headers included
  std::string protocol;             // "HTTP/1.1", "HTTP/2.0"
  std::string range;                // the Range header, "" when absent
  int64_t connection = 0;           // the connection's serial number
  int64_t connection_requests = 0;  // this request's number on its connection, from 1
  std::string ssl_protocol;         // "TLSv1.3", or "" over plain HTTP
};

struct NginxOptions {
  bool tls = true;         // TLS with HTTP/2 offered; false: plain HTTP/1.1
  bool http2 = true;       // with tls: false offers HTTP/1.1 alone
  bool gzip = false;       // compress JSON answers for clients that accept gzip
  int64_t limit_rate = 0;  // bytes per second for each response; 0: no limit
  // A file holding a whole server block to serve with instead of the plain
  // one, over plain HTTP: its "listen" and "root" lines are replaced by the
  // harness's port and root; everything else is served as written.
  std::filesystem::path server_block = {};
};

class Nginx {
 public:
  Nginx();
  ~Nginx();

  // Whether an nginx program is installed.
  bool Available() const { return !program_.empty(); }
  std::string SkipReason() const { return "nginx is not installed"; }

  // Serves `root` on a free port. False with error() on failure.
  bool Start(const std::filesystem::path& root, NginxOptions options = {});
  void Stop();

  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http) + path.
  std::string URL(std::string_view path) const;
  // The CA that signed the server's certificate.
  std::filesystem::path ca_file() const;

  // nginx writes a request's line after answering it: wait for `n` lines
  // before reading what a client has just received. False on timeout.
  bool WaitForAccess(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<NginxAccess> AccessLog() const;
  // The access-log entries whose URI is `uri`.
  std::vector<NginxAccess> AccessFor(std::string_view uri) const;

 private:
  std::string Config(const std::filesystem::path& root, const NginxOptions& options) const;

  std::string program_;
  ServedDir dir_;  // configuration, logs, pid and temp paths
  ServerProcess process_;
  NginxOptions options_;
  int port_ = 0;
  std::string error_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_NGINX_H_
