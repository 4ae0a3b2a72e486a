/*
 * One thread accepts clients, and each client gets a relay thread that passes bytes both ways
 * between it and a new upstream connection. A relay counts what it has sent down and, at
 * after_bytes_, asks TakeDrop whether to cut. Stop writes one byte to the wake_ pipe that nobody
 * reads, so the pipe stays readable and ends every poll, however many threads wait. mu_ guards the
 * counters, stopping_ and the list of relay threads.
 */
#include "tests/support/e2e/drop_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "tests/support/loopback.h"

namespace qm::test {
namespace {

// Sends all of `data`; false when the peer is gone.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

DropProxy::DropProxy(int upstream_port, int drops, int64_t after_bytes)
    : upstream_port_(upstream_port), drops_(drops), after_bytes_(after_bytes) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || (port_ = BindLoopback(listen_fd_)) == 0 || ::listen(listen_fd_, 64) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("drop proxy: cannot listen on 127.0.0.1");
  }
  // Started last, once the socket, port and pipe it relies on are in place.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DropProxy::~DropProxy() {
  // The threads poll the pipe, so they are joined before its ends are closed.
  Stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string DropProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

int DropProxy::Connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

int DropProxy::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

void DropProxy::Stop() {
  {
    std::lock_guard lock(mu_);
    // Makes a second call, such as the destructor's after an explicit Stop, return at once.
    if (stopping_) return;
    stopping_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
  // Once the acceptor has ended, no relay can be added, so the swap below catches them all.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  // Joined without holding mu_: a relay may be waiting for it in TakeDrop, and neither side would
  // then get on.
  for (std::thread& t : relays) t.join();
  ::close(listen_fd_);
}

void DropProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    // Also covers an interrupted poll, where revents is still 0 from the initialisation.
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    ++connections_;
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

bool DropProxy::TakeDrop() {
  // The check and the count share one lock, so relays reaching the mark together cannot use more
  // than drops_ cuts.
  std::lock_guard lock(mu_);
  if (dropped_ >= drops_) return false;
  ++dropped_;
  return true;
}

void DropProxy::Relay(int client) {
  int upstream = ConnectLoopback(upstream_port_);
  int64_t down = 0;     // bytes sent from the upstream to the client
  bool spared = false;  // passed the mark after every drop was used up
  char buf[16384];
  // When the upstream cannot be reached the loop is skipped and the client is simply closed.
  while (upstream >= 0) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    // A hang-up or error also sets revents; recv then returns 0 or fails, and the relay ends both
    // ways.
    if (fds[0].revents != 0) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(upstream, buf, static_cast<size_t>(n))) break;
    }
    if (fds[1].revents != 0) {
      size_t room = sizeof buf;
      // Reads no further than the mark, so a cut falls on the exact byte. With after_bytes_ 20000
      // and the 16384-byte buffer, a full first read leaves room for 3616, and the client gets
      // 20000 bytes.
      if (!spared) room = static_cast<size_t>(std::min<int64_t>(room, after_bytes_ - down));
      ssize_t n = ::recv(upstream, buf, room, 0);
      if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) break;
      down += n;
      if (!spared && down >= after_bytes_) {
        if (TakeDrop()) break;
        // Lifts the cap for the rest of the connection. With down at the mark, room would be 0,
        // and the 0 that recv returns would be taken for the end of the stream.
        spared = true;
      }
    }
  }
  if (upstream >= 0) ::close(upstream);
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
}

}  // namespace qm::test
