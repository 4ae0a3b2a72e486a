/*
 * Writes an nginx configuration, runs the server through ServerProcess and parses the access log
 * it leaves. Start stops any earlier server, then gives StartOnFreePort a callback that stores the
 * port it is handed and writes the configuration for it. Config and AccessLog are tied by the
 * log_format line: the fields are read back in exactly that order, so a change to one needs the
 * same change in the other. URL builds addresses from the port and options that Start stored.
 */
#include "tests/support/nginx.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/tls_certs.h"

namespace qm::test {
namespace {

// Reads `"text"` or a bare word at `pos`, moving past it and one blank.
std::string NextField(const std::string& line, size_t& pos) {
  std::string out;
  if (pos < line.size() && line[pos] == '"') {
    // In `"GET" "/x" 200` the search from 0 finds the closing quote at 4, the field is GET, and
    // pos goes to 5 and then over the blank to 6. nginx logs a quote inside a value as \x22, so
    // the next quote is the closing one.
    size_t end = line.find('"', pos + 1);
    if (end == std::string::npos) end = line.size();
    out = line.substr(pos + 1, end - pos - 1);
    pos = end + 1;
  } else {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    out = line.substr(pos, end - pos);
    pos = end;
  }
  if (pos < line.size() && line[pos] == ' ') ++pos;
  return out;
}

// stoll throws both for text that is no number and for one out of range; -1 marks either, and the
// rest of the log line is still parsed.
int64_t Number(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (...) {
    return -1;
  }
}

// The server block in the file at `path`, listening on 127.0.0.1:`port` and
// serving `root`: every "listen" and "root" line is replaced.
std::string ServerBlock(const std::filesystem::path& path, int port,
                        const std::filesystem::path& root) {
  std::ifstream in(path);
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    // The line without its indent. For an empty or blank line find_first_not_of gives npos, which
    // min turns into the line's length, so substr returns an empty string instead of throwing.
    const std::string word = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (word.starts_with("listen ")) {
      // The whole line is replaced, with parameters such as ssl, so the directive has to stand on
      // a line of its own.
      line = "    listen 127.0.0.1:" + std::to_string(port) + ";";
    } else if (word.starts_with("root ")) {
      line = "    root " + root.string() + ";";
    }
    out << line << "\n";
  }
  return out.str();
}

}  // namespace

Nginx::Nginx() : program_(FindProgram("nginx")) {}

Nginx::~Nginx() { Stop(); }

std::string Nginx::URL(std::string_view path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::filesystem::path Nginx::ca_file() const { return SharedTestCertificates().ca_cert; }

std::string Nginx::Config(const std::filesystem::path& root, const NginxOptions& options) const {
  const auto& d = dir_.path();
  const TlsFiles& tls = SharedTestCertificates();
  std::ostringstream c;
  // A master started as root would otherwise run its worker under an unprivileged account, which
  // may be unable to read the test's folders.
  if (::geteuid() == 0) c << "user root;\n";
  // The logs, pid file and temporary folders are all pointed into dir_, because the built-in
  // defaults can be system folders that the test's user may not write to and that servers running
  // side by side would share.
  c << "worker_processes 1;\n"
    << "error_log " << (d / "error.log").string() << " info;\n"
    << "pid " << (d / "nginx.pid").string() << ";\n"
    << "lock_file " << (d / "nginx.lock").string() << ";\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  log_format qm '\"$request_method\" \"$request_uri\" $status $body_bytes_sent "
       "$bytes_sent \"$server_protocol\" \"$http_range\" $connection $connection_requests "
       "\"$ssl_protocol\"';\n"
    << "  access_log " << (d / "access.log").string() << " qm;\n"
    << "  client_body_temp_path " << (d / "body").string() << ";\n"
    << "  proxy_temp_path " << (d / "proxy").string() << ";\n"
    << "  fastcgi_temp_path " << (d / "fastcgi").string() << ";\n"
    << "  uwsgi_temp_path " << (d / "uwsgi").string() << ";\n"
    << "  scgi_temp_path " << (d / "scgi").string() << ";\n"
    << "  types { application/json json; }\n"
    << "  default_type application/octet-stream;\n"
    << "  sendfile on;\n"
    << "  keepalive_timeout 65;\n"
    << (options.gzip ? "  gzip on;\n  gzip_types application/json;\n  gzip_min_length 1;\n" : "")
    << (options.limit_rate > 0 ? "  limit_rate " + std::to_string(options.limit_rate) + ";\n" : "");
  // A given block takes no part in tls or http2, while gzip and limit_rate still reach it from the
  // http level above. URL goes by tls alone, so a caller passes tls = false here to get http
  // addresses.
  if (!options.server_block.empty()) {
    c << ServerBlock(options.server_block, port_, root) << "}\n";
    return c.str();
  }
  c << "  server {\n";
  if (options.tls) {
    c << "    listen 127.0.0.1:" << port_ << (options.http2 ? " ssl http2;\n" : " ssl;\n")
      << "    ssl_certificate " << tls.server_cert.string() << ";\n"
      << "    ssl_certificate_key " << tls.server_key.string() << ";\n";
  } else {
    c << "    listen 127.0.0.1:" << port_ << ";\n";
  }
  c << "    root " << root.string() << ";\n"
    << "    location / { }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

bool Nginx::Start(const std::filesystem::path& root, NginxOptions options) {
  Stop();
  if (!Available()) {
    error_ = SkipReason();
    return false;
  }
  options_ = options;
  return process_.StartOnFreePort(
      [&](int port) -> std::vector<std::string> {
        port_ = port;  // Config listens on it
        const auto conf = dir_.Write("nginx.conf", Config(root, options));
        // Lines from an earlier server would count towards WaitForAccess and show up in AccessLog.
        std::filesystem::remove(dir_.path() / "access.log");
        // With "daemon off" nginx stays in the foreground, so the process that was started is the
        // running master and not a parent that exits at once.
        return {program_, "-p", dir_.path().string(), "-c", conf.string(), "-g", "daemon off;"};
      },
      dir_.path() / "output.log", port_, error_);
}

void Nginx::Stop() { process_.Stop(); }

bool Nginx::WaitForAccess(size_t n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The log is read before the deadline is checked, so even a zero timeout looks once. `n` is
    // the total in the log since Start, not the number of new lines.
    if (AccessLog().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<NginxAccess> Nginx::AccessLog() const {
  std::vector<NginxAccess> out;
  // A log that does not exist yet fails to open, the loop ends at once and the result is empty.
  std::ifstream in(dir_.path() / "access.log");
  for (std::string line; std::getline(in, line);) {
    size_t pos = 0;
    NginxAccess a;
    a.method = NextField(line, pos);
    a.uri = NextField(line, pos);
    a.status = static_cast<int>(Number(NextField(line, pos)));
    a.body_bytes = Number(NextField(line, pos));
    a.bytes = Number(NextField(line, pos));
    a.protocol = NextField(line, pos);
    a.range = NextField(line, pos);
    // nginx logs an empty variable as "-", which is turned back into an empty string here and for
    // ssl_protocol.
    if (a.range == "-") a.range.clear();
    a.connection = Number(NextField(line, pos));
    a.connection_requests = Number(NextField(line, pos));
    a.ssl_protocol = NextField(line, pos);
    if (a.ssl_protocol == "-") a.ssl_protocol.clear();
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<NginxAccess> Nginx::AccessFor(std::string_view uri) const {
  std::vector<NginxAccess> out;
  for (auto& a : AccessLog()) {
    // An exact match, query included: "/x" does not find a request for "/x?a=1".
    if (a.uri == uri) out.push_back(a);
  }
  return out;
}

}  // namespace qm::test
