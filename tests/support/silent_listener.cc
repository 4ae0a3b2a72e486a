/*
 * Opens a loopback socket that listens but is never accepted from, so the kernel alone completes
 * connections. In blackhole mode the constructor also connects to itself until an attempt stalls,
 * and keeps those sockets open in fillers_ until destruction. ConnectsHang repeats the same timed
 * attempt to tell whether the queue is still full.
 */
#include "tests/support/silent_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/loopback.h"

namespace qm::test {
namespace {

// Starts a non-blocking connection; returns the socket, and whether it
// completed within `timeout_ms`.
int ConnectNonBlocking(int port, int timeout_ms, bool& connected) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in a = LoopbackAddress(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  connected = rc == 0;
  if (!connected) {
    pollfd p{fd, POLLOUT, 0};
    // A time-out leaves `connected` false. A refused connection also ends the poll, so SO_ERROR
    // decides.
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      connected = err == 0;
    }
  }
  return fd;
}

}  // namespace

SilentListener::SilentListener(Mode mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  port_ = BindLoopback(listen_fd_);
  // With a backlog of 0 Linux still queues one connection, which is why the queue has to be filled
  // below.
  if (port_ == 0 || ::listen(listen_fd_, mode == Mode::kBlackhole ? 0 : 64) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  if (mode != Mode::kBlackhole) return;
  // Fill the accept queue until an attempt no longer completes.
  for (int i = 0; i < 64; ++i) {
    bool connected = false;
    fillers_.push_back(ConnectNonBlocking(port_, 100, connected));
    // The stalled socket is already in fillers_, so the destructor closes it as well.
    if (!connected) return;
  }
  throw std::runtime_error("cannot fill the accept queue");
}

SilentListener::~SilentListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string SilentListener::URL(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool SilentListener::ConnectsHang() const {
  bool connected = false;
  int fd = ConnectNonBlocking(port_, 100, connected);
  ::close(fd);
  return !connected;
}

}  // namespace qm::test
