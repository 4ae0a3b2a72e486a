// A fault-injecting HTTP/1.1 server on 127.0.0.1 for tests.
//
// It serves the files under a root folder (the "mirror"), answers
// "Range: bytes=N-" and "bytes=N-M" with 206 itself, records every request,
// and plays per-path scripts of faults: status answers, stalls, broken
// connections, ignored ranges, wrong bytes, redirects, slow trickles, 206
// without Range, or any response a test writes itself.
//
//   FaultServer server(dir);            // listening once constructed
//   server.Script("/m.json", {Fault::Status(503), Fault::Status(503)});
//   server.Always("/objects/*", Fault::StallAfter(1000));
//   ... server.URL("/m.json") ...
//   server.Count("/m.json");            // requests seen for that path
//
// A script step applies to one request (or to every request, for Always);
// once a path's steps are used up it is served normally. A key ending in
// "*" matches every path that starts with what precedes the "*"; an exact
// key wins over a pattern, a longer pattern over a shorter one.
//
// Stop() (also run by the destructor) ends promptly: it closes every
// connection, idle, stalled or trickling, and joins the server's threads.
#ifndef QM_TESTS_SUPPORT_FAULT_SERVER_H_
#define QM_TESTS_SUPPORT_FAULT_SERVER_H_

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.h"

namespace qm::test {

// How one response deviates from serving the file normally. The named
// constructors give one fault each; the fields may be combined.
struct Fault {
  // Answer this status with a short text body instead of the file
  // (0: serve the file).
  int status = 0;
  // Stop sending after this many body bytes and keep the connection open
  // until ReleaseStalls (then the rest follows), Stop, or the client leaves.
  int64_t stall_after = -1;
  // Hold the response before its headers in the same way.
  bool hold_headers = false;
  // Close the connection after this many body bytes (the declared length
  // stays that of the whole answer).
  int64_t close_after = -1;
  // Answer 200 with the whole file even when a Range was asked for.
  bool ignore_range = false;
  // Flip the bits of the first body byte sent.
  bool wrong_bytes = false;
  // Answer `redirect_status` with Location: redirect_to.
  std::string redirect_to;
  int redirect_status = 302;
  // Send `trickle_bytes` every `trickle_every`, after the first
  // `trickle_after` bytes of the response, which go at once.
  int64_t trickle_bytes = 0;
  int64_t trickle_after = 0;
  std::chrono::milliseconds trickle_every{0};
  // Answer 206 (with a Content-Range for the whole file) to a request
  // without Range.
  bool partial_without_range = false;
  // Replaces the whole answer.
  std::function<void(const httplib::Request&, httplib::Response&)> handler;

  static Fault Status(int code);
  static Fault StallAfter(int64_t bytes);
  static Fault HoldHeaders();
  static Fault CloseAfter(int64_t bytes);
  static Fault IgnoreRange();
  static Fault WrongBytes();
  static Fault Redirect(std::string to, int status = 302);
  static Fault Trickle(int64_t bytes, std::chrono::milliseconds every, int64_t after = 0);
  static Fault PartialWithoutRange();
  static Fault Handle(std::function<void(const httplib::Request&, httplib::Response&)> fn);
};

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // as sent on the request line
  httplib::Headers headers;
  std::chrono::steady_clock::time_point time;  // when its headers had arrived
  // The same moment on the process's clock: a test clock while one is
  // installed, so that a test can tell how long the code under test paused.
  plat::TimePoint clock_time;
  int status = 0;               // the status answered
  int64_t body_bytes_sent = 0;  // body bytes written (or being written)

  // The value of header `name` (any case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class FaultServer {
 public:
  // Starts listening on a free port of 127.0.0.1, serving files under `root`
  // (created when missing).
  explicit FaultServer(std::filesystem::path root);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  // "http://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path) const;

  // Writes `content` to root + path, creating folders.
  void AddFile(std::string_view path, std::string_view content);

  // Appends one-request steps to the script of `key`.
  void Script(const std::string& key, std::vector<Fault> steps);
  // Appends a step that applies to every later request of `key`.
  void Always(const std::string& key, Fault fault);
  // Forgets the script of `key`.
  void Clear(const std::string& key);

  // Lets every response that is stalled or held now go on.
  void ReleaseStalls();
  // The number of responses stalled or held right now.
  int StalledNow() const;
  // Waits until at least `n` (1 or more) responses are stalled or held;
  // false on timeout.
  bool WaitStalled(int n, std::chrono::milliseconds timeout) const;
  // Waits until no response is stalled or held; false on timeout.
  bool WaitNoneStalled(std::chrono::milliseconds timeout) const;

  // Requests seen for exactly `path`.
  int Count(const std::string& path) const;
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
  // Body bytes written for `path`, over all requests.
  int64_t BodyBytesSent(const std::string& path) const;
  // Connections accepted so far.
  int Connections() const;
  void ResetRecords();

  void Stop();

 private:
  class Listener;
  struct Step {
    Fault fault;
    bool forever = false;
  };

  using RecordPtr = std::shared_ptr<RecordedRequest>;

  Fault NextFault(const std::string& path);
  RecordPtr Record(const httplib::Request& req);
  httplib::Server::HandlerResponse Answer(const httplib::Request& req, httplib::Response& res);
  void ServeFile(const httplib::Request& req, httplib::Response& res, const Fault& fault,
                 const RecordPtr& record);
  // Blocks while stalled; false when the response must end instead.
  bool StallHere(int socket);
  // Waits `d`; false when the server stops or the client leaves first.
  bool PauseFor(std::chrono::milliseconds d, int socket);
  void AddBodyBytes(const RecordPtr& record, int64_t n);
  void SetStatus(const RecordPtr& record, int status);
  void TrackSocket(int fd);
  void UntrackSocket(int fd);
  bool stopping() const;

  std::filesystem::path root_;
  int port_ = 0;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t release_generation_ = 0;
  int stalled_ = 0;
  int connections_ = 0;
  std::set<int> sockets_;
  std::map<std::string, std::vector<Step>> scripts_;
  std::vector<RecordPtr> records_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_FAULT_SERVER_H_
