// Listeners on 127.0.0.1 that never answer, for tests of client time-outs
// and cancellation before any response.
//
//  - kSilent: connections complete (the kernel accepts them) but nothing is
//    ever read or sent: a client waits for a TLS handshake or for headers.
//  - kBlackhole: the accept queue is kept full, so the kernel drops new
//    connection attempts and a client stays in the connecting stage.
#ifndef QM_TESTS_SUPPORT_SILENT_LISTENER_H_
#define QM_TESTS_SUPPORT_SILENT_LISTENER_H_

#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

class SilentListener {
 public:
  enum class Mode { kSilent, kBlackhole };

  explicit SilentListener(Mode mode);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>" + path.
  std::string URL(std::string_view scheme, std::string_view path) const;
  // For kBlackhole: true when a fresh connection attempt does not complete
  // within 100 ms (the queue really is full).
  bool ConnectsHang() const;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_SILENT_LISTENER_H_
