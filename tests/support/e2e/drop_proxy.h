// A TCP relay on 127.0.0.1 that cuts connections: the first `drops`
// connections that carry more than `after_bytes` bytes from the upstream to
// the client are closed (both ways) right after that many; the others are
// relayed whole.
// Put in front of an HTTP proxy, it is a proxy whose connections break
// mid-transfer.
//
//   DropProxy relay(tinyproxy.port(), /*drops=*/3, /*after_bytes=*/20000);
//   env HTTP_PROXY=relay.URL() ...
//   relay.Dropped()  // connections cut so far
#ifndef QM_TESTS_SUPPORT_E2E_DROP_PROXY_H_
#define QM_TESTS_SUPPORT_E2E_DROP_PROXY_H_

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class DropProxy {
 public:
  DropProxy(int upstream_port, int drops, int64_t after_bytes);
  ~DropProxy();  // Stop()
  DropProxy(const DropProxy&) = delete;
  DropProxy& operator=(const DropProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Connections();
  int Dropped();
  // Closes the listener and every relayed connection, and joins the threads.
  void Stop();

 private:
  void AcceptLoop();
  void Relay(int client);
  // Uses up one drop; false when none is left.
  bool TakeDrop();

  const int upstream_port_;
  const int drops_;
  const int64_t after_bytes_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written by Stop to end every poll
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  int connections_ = 0;
  int dropped_ = 0;
  std::vector<std::thread> relays_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_E2E_DROP_PROXY_H_
