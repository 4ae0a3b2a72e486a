/*
 * Runs a local HTTP server that misbehaves on request, by putting its own connection loop and
 * request answering under httplib's server. A pool thread takes a connection, reads requests
 * through a buffered socket stream and hands them to Answer, which records the request, takes the
 * next scripted fault and either replies directly or sets up a provider that sends the file piece
 * by piece. Stalls, pauses and early closes happen inside that provider, or before the headers, on
 * the same connection thread. Scripts, records, open sockets and the stall count share one mutex,
 * and one condition variable announces stalls beginning or ending, releases and shutdown. The
 * constructor must warm up the library before it starts the accept thread, and Stop must shut the
 * sockets before it joins that thread.
 */
#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/clock.h"

namespace qm::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long an idle connection is kept between requests; it occupies its pool thread for that time.
constexpr int kKeepAliveSeconds = 30;
constexpr int kIoTimeoutMs = 10'000;
// Upper bound for one piece of a body, so a large file is never held in memory whole: 150,000
// bytes go out as 65,536, 65,536 and 18,928.
constexpr size_t kMaxChunk = 64 * 1024;
// A client that leaves does not signal the condition variable, so waiting responses wake at this
// interval to look at their socket.
constexpr milliseconds kStallPoll{10};
// The library listens with a backlog of 5: a dozen clients connecting at
// once then overflow it, and the ones dropped retry their SYN only a second
// later.
constexpr int kListenBacklog = 512;

#ifdef MSG_NOSIGNAL
// Writing to a connection the client has closed then fails with EPIPE instead of raising SIGPIPE,
// which would end the test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// The connection being served on this thread: a response that waits looks
// at it to notice a client that went away.
thread_local int t_socket = -1;

// Returns 0 on timeout. A hang-up or socket error also counts as an event, so a positive result
// means that the next call will not block, not that data is there. After a signal the wait starts
// again with the full timeout.
int PollOne(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// True when the peer closed its side (or the socket failed).
bool PeerGone(int fd) {
  // No connection belongs to this thread, so there is no client that could have left.
  if (fd < 0) return false;
  if (PollOne(fd, POLLIN, 0) <= 0) return false;
  char c;
  // Peeking leaves the byte in place for the request parser, since it may begin the client's next
  // request. A result of 0 is an orderly close, and closing just the sending side counts as well.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Leaves `ip` and `port` untouched when the lookup fails or the address is not IPv4.
void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  char buf[INET_ADDRSTRLEN];
  ip = ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
  port = ntohs(in->sin_port);
}

// A plain socket stream with a small read buffer (the request parser reads
// one byte at a time).
class SocketStream : public httplib::Stream {
 public:
  // Does not own the descriptor: the connection loop closes it.
  explicit SocketStream(int fd) : fd_(fd) {}

  // Bytes already buffered must be checked first, because poll no longer sees them and would wait
  // for the timeout.
  bool is_readable() const override {
    return pos_ < len_ || PollOne(fd_, POLLIN, kIoTimeoutMs) > 0;
  }
  bool is_writable() const override { return PollOne(fd_, POLLOUT, kIoTimeoutMs) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    // Refills only when the buffer is used up. A timeout gives -1 and an orderly close gives 0; in
    // both cases the positions stay equal, so a later read tries the socket again.
    if (pos_ == len_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof(buf_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::copy_n(buf_ + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // May send fewer than `size` bytes; the returned count tells the caller how far it got.
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, kSendFlags);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Waits up to `seconds` for the next request to begin.
  bool WaitForRequest(int seconds) const {
    return pos_ < len_ || PollOne(fd_, POLLIN, seconds * 1000) > 0;
  }

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// A request held in memory, for serving one without a connection; what is
// written back is dropped.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string request) : request_(std::move(request)) {}

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    // Once the text is used up this gives 0, which reads as the end of the stream.
    size_t n = std::min(size, request_.size() - pos_);
    std::copy_n(request_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  // Claims full success, so that the library carries the response through to its end.
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return -1; }

 private:
  std::string request_;
  size_t pos_ = 0;
};

// Both ends are inclusive, as in the header: 0 to 1 is two bytes.
struct ByteRange {
  int64_t first;
  int64_t last;  // -1: to the end
};

// "bytes=N-" or "bytes=N-M"; anything else is not understood.
std::optional<ByteRange> ParseRange(std::string_view v) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!v.starts_with(kPrefix)) return std::nullopt;
  v.remove_prefix(kPrefix.size());
  size_t dash = v.find('-');
  // A suffix range such as "bytes=-500" has its dash at position 0 and is refused here, so the
  // caller serves the whole file.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  ByteRange r{0, -1};
  auto first = v.substr(0, dash);
  auto last = v.substr(dash + 1);
  // The number must fill its whole part. In "bytes=0-1, 2-" the second part is "1, 2-", where
  // parsing stops at the comma, so a list of ranges is refused by the same test below.
  if (std::from_chars(first.data(), first.data() + first.size(), r.first).ptr !=
      first.data() + first.size())
    return std::nullopt;
  if (!last.empty()) {
    if (std::from_chars(last.data(), last.data() + last.size(), r.last).ptr !=
            last.data() + last.size() ||
        r.last < r.first)
      return std::nullopt;
  }
  return r;
}

// An open file served in pieces; closed when the last response using it ends.
class OpenFile {
 public:
  // Null when the path is missing, is not a regular file or cannot be opened. The size is taken
  // once here, and the response's length is worked out from it.
  static std::shared_ptr<OpenFile> Open(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return nullptr;
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::shared_ptr<OpenFile>(new OpenFile(fd, st.st_size));
  }
  ~OpenFile() { ::close(fd_); }
  int64_t size() const { return size_; }
  // `n` bytes at `offset`; short only when the file shrank meanwhile.
  std::string Read(int64_t offset, int64_t n) const {
    std::string out(static_cast<size_t>(n), '\0');
    size_t got = 0;
    while (got < out.size()) {
      // pread may return less than asked for, so the loop goes on from what it has; the end of the
      // file or an error stops it, and the string is cut to the bytes read.
      ssize_t r =
          ::pread(fd_, out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  OpenFile(int fd, int64_t size) : fd_(fd), size_(size) {}
  int fd_;
  int64_t size_;
};

// Compares whole segments: "/a/../b" and "/a/.." match, "/a..b" does not.
bool HasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// httplib's server with our own connection loop, so that Stop can close
// every open connection at once (the library's loop waits out keep-alive).
class FaultServer::Listener : public httplib::Server {
 public:
  // Must do no more than keep the pointer: the owner is still being constructed, and its mutex
  // does not exist yet.
  explicit Listener(FaultServer* owner) : owner_(owner) {}

  // Serves one request like the tests' clients send (a range, gzip
  // accepted, a compressible answer) on the calling thread. The library
  // builds its function-local statics, the regular expressions of its Range
  // parsing among them, on first use behind a guard whose fast path
  // ThreadSanitizer cannot see: built here, before any server thread
  // exists, they reach those threads through their creation instead of
  // looking like a race between the first two requests.
  void WarmUp() {
    // A stand-alone answer for the warm-up only; the constructor must install the real handler
    // afterwards, as it does.
    set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "application/json");
      return HandlerResponse::Handled;
    });
    MemoryStream request(
        "GET /warm-up HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-1, 2-\r\n"
        "Accept-Encoding: gzip, deflate, br\r\nUser-Agent: warm-up\r\n\r\n");
    bool closed = false;
    process_request(request, /*close_connection=*/true, closed, nullptr);
  }

 private:
  // Runs on a pool thread for the whole life of one connection, and owns the socket: it is closed
  // here and nowhere else.
  bool process_and_close_socket(socket_t sock) override {
    owner_->TrackSocket(sock);
    // Answer and the body provider run on this thread inside process_request and find the
    // connection through this variable.
    t_socket = sock;
    SocketStream stream(sock);
    bool ret = false;
    constexpr int kMaxRequests = 1000;
    // Stop shuts the socket down, which wakes the wait below; the flag then keeps the loop from
    // starting another request.
    for (int left = kMaxRequests; left > 0 && !owner_->stopping(); --left) {
      if (!stream.WaitForRequest(kKeepAliveSeconds)) break;
      bool closed = false;
      // The last permitted request is served with the connection marked for closing.
      ret = process_request(stream, left == 1, closed, nullptr);
      if (!ret || closed) break;
    }
    t_socket = -1;
    // Must come before the close: once closed, the number can be given to a new connection, and a
    // late erase would drop that one from the set.
    owner_->UntrackSocket(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  FaultServer* owner_;
};

namespace {

// A fault with only `field` set.
template <class T, class V>
Fault WithField(T Fault::*field, V&& value) {
  Fault f;
  f.*field = std::forward<V>(value);
  return f;
}

}  // namespace

Fault Fault::Status(int code) { return WithField(&Fault::status, code); }
Fault Fault::StallAfter(int64_t bytes) { return WithField(&Fault::stall_after, bytes); }
Fault Fault::HoldHeaders() { return WithField(&Fault::hold_headers, true); }
Fault Fault::CloseAfter(int64_t bytes) { return WithField(&Fault::close_after, bytes); }
Fault Fault::IgnoreRange() { return WithField(&Fault::ignore_range, true); }
Fault Fault::WrongBytes() { return WithField(&Fault::wrong_bytes, true); }
// Sets two fields, which WithField cannot do.
Fault Fault::Redirect(std::string to, int status) {
  Fault f;
  f.redirect_to = std::move(to);
  f.redirect_status = status;
  return f;
}
Fault Fault::Trickle(int64_t bytes, milliseconds every, int64_t after) {
  Fault f;
  f.trickle_bytes = bytes;
  f.trickle_every = every;
  f.trickle_after = after;
  return f;
}
Fault Fault::PartialWithoutRange() { return WithField(&Fault::partial_without_range, true); }
Fault Fault::Handle(std::function<void(const httplib::Request&, httplib::Response&)> fn) {
  return WithField(&Fault::handler, std::move(fn));
}

std::string RecordedRequest::Header(std::string_view name) const {
  // A header sent more than once yields a single one of its values.
  auto it = headers.find(std::string(name));  // httplib::Headers ignores case
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

FaultServer::FaultServer(std::filesystem::path root)
    : root_(std::move(root)), listener_(std::make_unique<Listener>(this)) {
  std::filesystem::create_directories(root_);
  // A connection keeps its thread while idle or stalled, so this is also the number of connections
  // that can be served at the same time; further ones wait for a thread.
  listener_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  listener_->WarmUp();
  // Every write goes out at once: a small write held back until the client
  // acknowledges the one before (which it may delay by 40 ms) would pause
  // a transfer for no reason a test asked for.
  listener_->set_tcp_nodelay(true);
  listener_->set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return Answer(req, res); });
  // Filled in by the callback while bind_to_any_port runs, because the library does not hand out
  // its listening socket otherwise.
  int listening = -1;
  listener_->set_socket_options([&listening](socket_t sock) {
    // Setting a callback replaces the library's default options, so they are applied by hand.
    httplib::default_socket_options(sock);
    listening = sock;
  });
  port_ = listener_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fault server: cannot bind 127.0.0.1");
  // Listening again on a listening socket only sets the new backlog.
  if (listening < 0 || ::listen(listening, kListenBacklog) != 0) {
    throw std::runtime_error("fault server: cannot raise the listen backlog");
  }
  // Started last, when all members exist and the handler is in place, since connections use both
  // at once.
  thread_ = std::thread([this] { listener_->listen_after_bind(); });
  // stop() does nothing until the accept loop runs: wait for it.
  while (!listener_->is_running()) std::this_thread::sleep_for(milliseconds(1));
}

FaultServer::~FaultServer() { Stop(); }

std::string FaultServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FaultServer::AddFile(std::string_view path, std::string_view content) {
  // The leading slash has to go: appending an absolute path to `root_` would replace it.
  std::filesystem::path p = root_ / std::filesystem::path(path).relative_path();
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("fault server: cannot write " + p.string());
}

void FaultServer::Script(const std::string& key, std::vector<Fault> steps) {
  std::lock_guard lock(mu_);
  auto& script = scripts_[key];
  for (auto& f : steps) script.push_back(Step{std::move(f), false});
}

// Steps added after this one are not reached until Clear. With Script of one 503 and then Always
// 404, the first request gets 503 and the later ones 404.
void FaultServer::Always(const std::string& key, Fault fault) {
  std::lock_guard lock(mu_);
  scripts_[key].push_back(Step{std::move(fault), true});
}

void FaultServer::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  scripts_.erase(key);
}

void FaultServer::ReleaseStalls() {
  std::lock_guard lock(mu_);
  // A counter rather than a flag, so that only the responses stalled at this moment go on: one
  // that began at 3 sees 4 and leaves, while one that begins afterwards starts from 4 and waits.
  ++release_generation_;
  cv_.notify_all();
}

int FaultServer::StalledNow() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

bool FaultServer::WaitStalled(int n, milliseconds timeout) const {
  // At least 0 always holds: a caller that means "none" wants WaitNoneStalled.
  if (n < 1) throw std::invalid_argument("WaitStalled needs n >= 1");
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stalled_ >= n; });
}

bool FaultServer::WaitNoneStalled(milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stalled_ == 0; });
}

int FaultServer::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(records_.begin(), records_.end(), [&](auto& r) { return r->path == path; }));
}

std::vector<RecordedRequest> FaultServer::Requests() const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  // Copies are taken under the lock because connection threads still update the status and byte
  // count of these records.
  for (auto& r : records_) out.push_back(*r);
  return out;
}

std::vector<RecordedRequest> FaultServer::RequestsFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (auto& r : records_)
    if (r->path == path) out.push_back(*r);
  return out;
}

int64_t FaultServer::BodyBytesSent(const std::string& path) const {
  std::lock_guard lock(mu_);
  int64_t sum = 0;
  for (auto& r : records_)
    if (r->path == path) sum += r->body_bytes_sent;
  return sum;
}

int FaultServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// Responses in progress keep their own pointer to their record and go on updating it, but it no
// longer shows up in the queries. The connection count is not reset.
void FaultServer::ResetRecords() {
  std::lock_guard lock(mu_);
  records_.clear();
}

void FaultServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown wakes threads blocked on these sockets but leaves the descriptors open, so that
    // their own threads can close them without a number being reused in between.
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  // Runs without the lock, since the connection threads need it to untrack their sockets before
  // the join can finish. A second call finds nothing to join.
  if (thread_.joinable()) {
    listener_->stop();
    thread_.join();
  }
}

bool FaultServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void FaultServer::TrackSocket(int fd) {
  std::lock_guard lock(mu_);
  ++connections_;
  sockets_.insert(fd);
  // A connection accepted just before the listener stopped may arrive here after Stop has gone
  // through the set, so it is shut down at once.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void FaultServer::UntrackSocket(int fd) {
  std::lock_guard lock(mu_);
  sockets_.erase(fd);
}

Fault FaultServer::NextFault(const std::string& path) {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  if (scripts_.count(path)) keys.push_back(path);
  std::vector<std::string> patterns;
  for (auto& [key, steps] : scripts_) {
    if (key.ends_with('*') && path.starts_with(std::string_view(key).substr(0, key.size() - 1)))
      patterns.push_back(key);
  }
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](auto& a, auto& b) { return a.size() > b.size(); });
  keys.insert(keys.end(), patterns.begin(), patterns.end());
  for (auto& key : keys) {
    auto& steps = scripts_[key];
    // A script that is used up does not hide the others: the search goes on to the next matching
    // key.
    if (steps.empty()) continue;
    Fault f = steps.front().fault;
    if (!steps.front().forever) steps.erase(steps.begin());
    return f;
  }
  return Fault{};
}

FaultServer::RecordPtr FaultServer::Record(const httplib::Request& req) {
  auto r = std::make_shared<RecordedRequest>();
  r->method = req.method;
  r->path = req.path;
  r->target = req.target;
  r->headers = req.headers;
  // Pseudo headers the library adds; the client did not send them.
  for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    r->headers.erase(added);
  }
  r->time = Clock::now();
  r->clock_time = plat::CurrentClock().Now();
  std::lock_guard lock(mu_);
  // Added before the answer is chosen, so a request whose headers are held back is already
  // counted; its status stays 0 until then.
  records_.push_back(r);
  return r;
}

// `n` is negative when a failed write is taken back.
void FaultServer::AddBodyBytes(const RecordPtr& record, int64_t n) {
  std::lock_guard lock(mu_);
  record->body_bytes_sent += n;
}

void FaultServer::SetStatus(const RecordPtr& record, int status) {
  std::lock_guard lock(mu_);
  record->status = status;
}

httplib::Server::HandlerResponse FaultServer::Answer(const httplib::Request& creq,
                                                     httplib::Response& res) {
  // Ranges are answered here, never by the library: the request object is
  // the library's own mutable local, handed to us as const.
  const_cast<httplib::Request&>(creq).ranges.clear();
  const httplib::Request& req = creq;
  RecordPtr record = Record(req);
  Fault fault = NextFault(req.path);
  const int sock = t_socket;

  // A released hold makes StallHere return true, and the branches below then pick the answer, so a
  // hold can be combined with any of them. The 503 is for a response that ended by shutdown or by
  // the client leaving.
  if (fault.hold_headers && !StallHere(sock)) {
    res.status = 503;
    res.set_header("Connection", "close");
  } else if (fault.handler) {
    fault.handler(req, res);
  } else if (!fault.redirect_to.empty()) {
    res.set_redirect(fault.redirect_to, fault.redirect_status);
  } else if (fault.status != 0) {
    res.status = fault.status;
    res.set_content(std::to_string(fault.status) + "\n", "text/plain");
  } else {
    ServeFile(req, res, fault, record);
  }
  // -1 is the library's mark for a status not set, which a test's own handler may leave behind.
  if (res.status == -1) res.status = 200;
  SetStatus(record, res.status);
  return httplib::Server::HandlerResponse::Handled;
}

void FaultServer::ServeFile(const httplib::Request& req, httplib::Response& res, const Fault& fault,
                            const RecordPtr& record) {
  std::shared_ptr<OpenFile> file;
  // A path with a ".." segment leaves `file` null and gets the same 404 as a missing one.
  if (!HasDotDot(req.path)) {
    file = OpenFile::Open(root_ / std::filesystem::path(req.path).relative_path());
  }
  if (!file) {
    res.status = 404;
    res.set_content("404\n", "text/plain");
    return;
  }
  const int64_t size = file->size();
  int64_t first = 0;
  int64_t last = size - 1;
  res.status = 200;
  std::optional<ByteRange> range;
  if (req.has_header("Range") && !fault.ignore_range)
    range = ParseRange(req.get_header_value("Range"));
  if (range) {
    // For an empty file this holds for any understood range.
    if (range->first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("416\n", "text/plain");
      return;
    }
    first = range->first;
    // An end beyond the file is cut back: for 10 bytes, "bytes=4-99" gives last = 9, a length of 6
    // and "bytes 4-9/10".
    if (range->last >= 0) last = std::min(range->last, size - 1);
    res.status = 206;
  } else if (fault.partial_without_range && !req.has_header("Range")) {
    res.status = 206;
  }
  if (res.status == 206) {
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(size));
  }
  const int64_t length = last - first + 1;
  // Only an empty file gets here, with last = -1 and a length of 0.
  if (length <= 0) {
    res.set_header("Content-Length", "0");
    return;
  }

  // Shared between the provider's calls. After a release the offset is still at the stall point,
  // so without this mark the response would stall there again.
  auto stalled_once = std::make_shared<bool>(false);
  // The library calls the provider repeatedly with a growing offset until `length` bytes are
  // written. It runs after ServeFile has returned, so it holds copies of the fault and of the
  // shared pointers; returning false breaks off the response.
  res.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [this, fault, record, file, first, length, stalled_once](size_t offset, size_t,
                                                               httplib::DataSink& sink) {
        // Counts from the start of this response, not of the file: with "bytes=100-", a stall
        // after 50 bytes comes at file offset 150.
        const int64_t at = static_cast<int64_t>(offset);
        const int sock = t_socket;
        if (fault.stall_after >= 0 && at >= fault.stall_after && !*stalled_once) {
          *stalled_once = true;
          if (!StallHere(sock)) return false;
        }
        if (fault.close_after >= 0 && at >= fault.close_after) return false;
        int64_t chunk = std::min<int64_t>(length - at, kMaxChunk);
        // Ends the piece exactly at the stall point. With stall_after = 1000 the first call sends
        // 1000 bytes, and the second, at offset 1000, stalls. The close limit below works the same
        // way.
        if (fault.stall_after > at && !*stalled_once)
          chunk = std::min(chunk, fault.stall_after - at);
        if (fault.close_after > at) chunk = std::min(chunk, fault.close_after - at);
        // With 10 bytes every 50 ms after 100, the first 100 bytes go as one piece, then a pause
        // comes before each piece of 10. With no initial part, the first piece goes without a
        // pause.
        if (fault.trickle_after > at) {
          chunk = std::min(chunk, fault.trickle_after - at);
        } else if (fault.trickle_bytes > 0) {
          chunk = std::min(chunk, fault.trickle_bytes);
          if (at > 0 && !PauseFor(fault.trickle_every, sock)) return false;
        }
        std::string data = file->Read(first + at, chunk);
        // The file shrank after it was opened; an empty piece would make no progress, so the
        // response ends short.
        if (data.empty()) return false;
        if (fault.wrong_bytes && at == 0) data[0] = static_cast<char>(~data[0]);
        // Counted before the write, so that a client that has the bytes
        // never sees an older count.
        const auto n = static_cast<int64_t>(data.size());
        AddBodyBytes(record, n);
        if (!sink.write(data.data(), data.size())) {
          AddBodyBytes(record, -n);
          return false;
        }
        return true;
      });
}

// Counts the caller as stalled until a release (true), or until shutdown or the client's departure
// (false).
bool FaultServer::StallHere(int sock) {
  std::unique_lock lock(mu_);
  // Read under the same lock that raises the count, so a test that sees this stall and then calls
  // ReleaseStalls is sure to release it.
  const uint64_t generation = release_generation_;
  ++stalled_;
  cv_.notify_all();
  bool go_on = false;
  for (;;) {
    if (stopping_) break;
    if (release_generation_ != generation) {
      go_on = true;
      break;
    }
    // The socket is examined without the lock, so other threads are not held up. A notification
    // missed meanwhile costs at most one poll interval, as the loop tests its conditions again.
    lock.unlock();
    bool gone = PeerGone(sock);
    lock.lock();
    if (gone) break;
    cv_.wait_for(lock, kStallPoll);
  }
  --stalled_;
  cv_.notify_all();
  return go_on;
}

// Measured in real time on the steady clock, so an installed test clock does not shorten it.
bool FaultServer::PauseFor(milliseconds d, int sock) {
  const auto until = Clock::now() + d;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    lock.unlock();
    bool gone = PeerGone(sock);
    lock.lock();
    if (gone) return false;
    // Wakes at least every poll interval to look for a departed client: a 25 ms pause waits about
    // 10, 10 and 5 ms.
    cv_.wait_for(lock, std::min<Clock::duration>(until - now, kStallPoll));
  }
}

}  // namespace qm::test
